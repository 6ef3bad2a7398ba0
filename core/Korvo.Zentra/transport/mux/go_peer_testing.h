#pragma once
// The multiplexer's Go test peer (testdata/muxpeer), built once from the
// Debian Go libraries into the build tree and reused while its source is
// unchanged. Empty when Go or the libraries are missing.

#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/shell.h"

namespace zentra::transport::mux::testing {

inline std::string MuxPeerProgram() {
  namespace fs = std::filesystem;
  const fs::path src = fs::path(QUARN_MUX_PEER_SOURCE) / "main.go";
  const fs::path dir = QUARN_MUX_PEER_BUILD;
  const fs::path bin = dir / "muxpeer";
  std::error_code ec;
  if (fs::exists(bin, ec) && fs::last_write_time(bin, ec) >= fs::last_write_time(src, ec)) return bin.string();
  fs::create_directories(dir, ec);
  // Built under a name of its own, then renamed: tests of several packages
  // may build at once.
  const fs::path tmp = dir / ("muxpeer." + std::to_string(::getpid()));
  const std::string cmd = "cd '" + src.parent_path().string() + "' && GOPATH=/usr/share/gocode GO111MODULE=off GOCACHE='" +
                          (dir / "cache").string() + "' GOFLAGS= go build -o '" + tmp.string() + "' . >&2";
  if (zentra::testing::RunShell(cmd).status != 0) return {};
  fs::rename(tmp, bin, ec);
  return ec ? std::string() : bin.string();
}

}  // namespace zentra::transport::mux::testing
