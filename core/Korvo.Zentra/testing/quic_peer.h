#pragma once
// The QUIC test peer (testing/quicpeer, a Go program on quic-go) in one of
// its roles, on a loopback port it picks; it writes its certificate to a
// scratch directory. Tests that use it define QUICPEER_PATH (see the
// CMakeLists of transport/quic).

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/child.h"

namespace zentra::testing {

// The Go peer in one of its roles; `Port()` once it printed READY.
class GoPeer {
 public:
  explicit GoPeer(std::vector<std::string> args, std::string program = QUICPEER_PATH) : dir_(MakeDir()) {
    args.insert(args.begin(), program);
    args.push_back("-certout");
    args.push_back(CertPath());
    child_ = std::make_unique<Child>(args);
    auto line = Line();
    if (line.rfind("READY ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(6)));
  }
  ~GoPeer() { std::filesystem::remove_all(dir_); }
  std::uint16_t Port() const { return port_; }
  std::string CertPath() const { return dir_ + "/cert.pem"; }
  std::string CertPem() const {
    std::ifstream f(CertPath());
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string Line(int timeout_ms = 15000) { return child_->Line(timeout_ms); }
  /// The first line starting with `prefix` (other lines are skipped).
  std::string LineWith(std::string_view prefix, int timeout_ms = 15000) {
    for (int i = 0; i < 1000; ++i) {
      auto l = Line(timeout_ms);
      if (l.empty()) return {};
      if (l.rfind(prefix, 0) == 0) return l;
    }
    return {};
  }

 private:
  static std::string MakeDir() {
    char tmpl[] = "/tmp/quicpeer-XXXXXX";
    return ::mkdtemp(tmpl);
  }
  std::string dir_;
  std::unique_ptr<Child> child_;
  std::uint16_t port_ = 0;
};


}  // namespace zentra::testing
