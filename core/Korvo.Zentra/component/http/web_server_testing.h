#pragma once
// Test helper: the loopback web server of testdata/web_server.py (ETags and
// 304, redirects, slow and large bodies, a request echo), started on a free
// port for the life of the object. A test target that uses it defines
// ZENTRA_WEB_SERVER_SCRIPT as the script's path.

#include <string>
#include <string_view>

#include "testing/peer.h"

namespace zentra::component::http::testing {

class WebServer {
 public:
  WebServer()
      : peer_({"python3", ZENTRA_WEB_SERVER_SCRIPT, std::to_string(port_)}, port_) {}
  /// False when python3 could not be started (the test then fails with that).
  bool Ready() const { return peer_.Ready(); }
  std::uint16_t Port() const { return port_; }
  std::string Url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  std::uint16_t port_ = zentra::testing::FreePort();
  zentra::testing::Peer peer_;
};

}  // namespace zentra::component::http::testing
