#pragma once
// A subscription server on a free loopback port (python3's http.server):
// serves one list at any path with "subscription-userinfo" and an entity tag,
// answers a matching If-None-Match with 304 (still with the figures) and
// counts the requests.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "testing/peer.h"
#include "testing/ports.h"

namespace zentra::testing {

class SubscriptionServer {
 public:
  SubscriptionServer(const std::string& body, const std::string& info) : port_(FreePort()) {
    SetBody(body);
    SetInfo(info);
    dir_.Write("server.py", kScript);
    Start();
  }
  /// False when python3 could not start the server.
  bool Ready() const { return peer_ && peer_->Ready(); }
  void SetBody(const std::string& body) { dir_.Write("body", body); }
  void SetInfo(const std::string& info) { dir_.Write("info", info); }
  /// Requests served so far.
  int Hits() const {
    std::ifstream in(dir_.path + "/hits");
    const std::string text(std::istreambuf_iterator<char>(in), {});
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  void Stop() { peer_.reset(); }
  void Start() { peer_ = std::make_unique<Peer>(std::vector<std::string>{"python3", dir_.path + "/server.py",
                                                std::to_string(port_), dir_.path}, port_); }
  /// http://127.0.0.1:<port><path>
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  static constexpr const char* kScript = R"(
import hashlib, http.server, os, sys
root = sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(os.path.join(root, 'hits'), 'a') as f:
            f.write(self.path + '\n')
        body = open(os.path.join(root, 'body'), 'rb').read()
        tag = '"' + hashlib.md5(body).hexdigest() + '"'
        info = open(os.path.join(root, 'info')).read().strip()
        if self.headers.get('If-None-Match') == tag:
            self.send_response(304)
            self.send_header('subscription-userinfo', info)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header('subscription-userinfo', info)
        self.send_header('ETag', tag)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)";
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<Peer> peer_;
};

}  // namespace zentra::testing
