#pragma once
// A decoy site for REALITY tests: nginx on a loopback port serving TLS 1.3
// and HTTP/2 for "www.example.test" (and "other.example.test") with a
// certificate of a test CA, logging each request's protocol and cookie.

#include <unistd.h>

#include <memory>
#include <string>

#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/shell.h"

namespace zentra::listener::reality::testing {

using zentra::testing::Shell;

struct Decoy {
  zentra::testing::TempDir dir;
  std::uint16_t port = zentra::testing::FreePort();
  std::unique_ptr<zentra::testing::Peer> peer;
  std::string page = "decoy page " + std::to_string(::getpid()) + "\n";

  /// `cpus` (a taskset list such as "12,13"), when given, keeps nginx on
  /// those CPUs.
  explicit Decoy(const std::string& cpus = "") {
    const std::string d = dir.path;
    Shell("cd " + d +
          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
          " -subj '/CN=Test CA' -keyout ca.key -out ca.pem 2>&1"
          " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=www.example.test"
          " -keyout site.key -out site.csr 2>&1"
          " && printf 'subjectAltName=DNS:www.example.test,DNS:other.example.test\\n' > ext.cnf"
          " && openssl x509 -req -in site.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf"
          " -out site.pem 2>&1 && mkdir -p www tmp");
    dir.Write("www/index.html", page);
    const std::string conf = std::string(::geteuid() == 0 ? "user root;\n" : "") +
                             "worker_processes 1;\nerror_log " + d + "/error.log;\npid " + d +
                             "/nginx.pid;\nevents {}\nhttp {\n"
                             "  log_format probe '$request|$server_protocol|$http_cookie|$http_user_agent';\n"
                             "  access_log " + d + "/access.log probe;\n"
                             "  client_body_temp_path " + d + "/tmp; proxy_temp_path " + d + "/tmp;\n"
                             "  fastcgi_temp_path " + d + "/tmp; uwsgi_temp_path " + d + "/tmp; scgi_temp_path " + d +
                             "/tmp;\n"
                             "  server {\n"
                             "    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n"
                             "    server_name www.example.test other.example.test;\n"
                             "    ssl_certificate " + d + "/site.pem;\n    ssl_certificate_key " + d + "/site.key;\n"
                             "    ssl_protocols TLSv1.3;\n    root " + d + "/www;\n  }\n}\n";
    dir.Write("nginx.conf", conf);
    // One nginx process (no workers), ended with the test program however
    // it ends: the decoy is shared for the program's life and never destroyed.
    std::vector<std::string> args{zentra::testing::FindProgram("nginx"), "-p", d, "-c", d + "/nginx.conf", "-g",
                                  "daemon off; master_process off;"};
    if (!cpus.empty()) args.insert(args.begin(), {zentra::testing::FindProgram("taskset"), "-c", cpus});
    peer = std::make_unique<zentra::testing::Peer>(zentra::testing::TiedToThisProgram(args), port);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  std::string CaPath() const { return dir.path + "/ca.pem"; }
  std::string Ca() const { return Shell("cat " + CaPath()); }
  std::string AccessLog() const { return Shell("cat " + dir.path + "/access.log 2>/dev/null"); }
};

inline Decoy& TheDecoy() {
  static auto* d = new Decoy();
  return *d;
}

}  // namespace zentra::listener::reality::testing
