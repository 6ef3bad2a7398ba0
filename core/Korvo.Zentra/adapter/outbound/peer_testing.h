#pragma once
// Test helpers: a real proxy program started on a loopback port the test
// picked, and stopped when the helper goes.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "component/tls/peer_testing.h"

namespace zentra::adapter::outbound::peertest {

using component::tls::tlstest::CanConnect;
using component::tls::tlstest::FreePort;
/// A program that serves a port; ready once the port accepts connections.
using component::tls::tlstest::Peer;

/// The path of `name` on PATH (or /usr/sbin), empty when it is not installed.
inline std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin";
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::filesystem::path p = std::filesystem::path(path.substr(start, end - start)) / name;
    if (!p.empty() && ::access(p.c_str(), X_OK) == 0) return p.string();
    start = end + 1;
  }
  return {};
}

/// A directory that lives as long as the value.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/outbound-peer-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string p = path + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  std::string path;
};

}  // namespace zentra::adapter::outbound::peertest
