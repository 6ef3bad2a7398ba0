#pragma once
// Test helpers: dnsmasq and unbound serving on loopback ports the test picks,
// started and stopped by the test, and kdig to cross-check their answers.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/ports.h"
#include "testing/wait_until.h"

extern char** environ;

namespace zentra::dns::dnstest {

/// A port free for both UDP and TCP on 127.0.0.1.
inline std::uint16_t FreePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    const bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(u);
    ::close(t);
    if (ok) return ntohs(a.sin_port);
  }
  return 0;
}

using zentra::testing::CanConnect;

/// A socket of `type` (SOCK_DGRAM, SOCK_STREAM) connected to 127.0.0.1:`port`,
/// its reads bounded by 3 s.
inline int LoopbackSocket(int type, std::uint16_t port) {
  int s = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  timeval tv{3, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

inline bool HaveProgram(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

/// A scratch directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zentra-dns-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    const std::string cmd = "rm -rf '" + path_ + "'";
    (void)std::system(cmd.c_str());
  }
  const std::string& Path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::string path_;
};

/// A program running until the object goes; `ready_port` (unless 0) is polled
/// over TCP.
class Process {
 public:
  Process(std::vector<std::string> args, std::uint16_t ready_port, const std::string& output = "/dev/null") {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // A port of 0: the caller checks readiness its own way.
    if (ready_port != 0 && pid_ > 0)
      (void)zentra::testing::WaitUntil([&] { return CanConnect(ready_port); }, zentra::testing::kWaitTimeout,
                                       std::chrono::milliseconds(10));
    ready_ = pid_ > 0 && (ready_port == 0 || CanConnect(ready_port));
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool Ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

inline constexpr char kDnsmasq[] = "/usr/sbin/dnsmasq";
inline constexpr char kUnbound[] = "/usr/sbin/unbound";
inline constexpr char kKdig[] = "/usr/bin/kdig";

/// dnsmasq answering only from its own records (no upstream, no hosts file)
/// on 127.0.0.1 and a free port, logging every query to `Log()`.
class Dnsmasq {
 public:
  explicit Dnsmasq(const std::vector<std::string>& records) : port_(FreePort()) {
    log_ = dir_.Path() + "/queries.log";
    std::vector<std::string> args{kDnsmasq,
                                  "--keep-in-foreground",
                                  "--conf-file=/dev/null",
                                  "--no-resolv",
                                  "--no-hosts",
                                  "--no-poll",
                                  "--bind-interfaces",
                                  "--listen-address=127.0.0.1",
                                  "--port=" + std::to_string(port_),
                                  "--pid-file=",
                                  "--user=root",
                                  "--cache-size=0",
                                  "--log-queries",
                                  "--log-facility=" + log_};
    for (const auto& r : records) args.push_back(r);
    proc_ = std::make_unique<Process>(args, port_, dir_.Path() + "/out");
  }
  bool Ready() const { return proc_->Ready(); }
  std::uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  /// How many queries of `type` ("A", "AAAA", ...) for `name` arrived.
  int Queries(const std::string& type, const std::string& name) const {
    std::ifstream in(log_);
    std::string line;
    int n = 0;
    const std::string needle = "query[" + type + "] " + name + " ";
    while (std::getline(in, line))
      if (line.find(needle) != std::string::npos) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::string log_;
  std::unique_ptr<Process> proc_;
};

inline std::string Run(const std::string& cmd);

/// unbound answering its local zone "test." (everything else refused, so it
/// never asks out) over DNS over TLS and DNS over HTTPS (HTTP/2, path
/// "/dns-query") on free loopback ports, with a certificate of its own for
/// 127.0.0.1 and "localhost" (`CertPath()`).
class Unbound {
 public:
  explicit Unbound(const std::vector<std::string>& local_data) : tls_port_(FreePort()), https_port_(FreePort()) {
    cert_ = dir_.Path() + "/cert.pem";
    key_ = dir_.Path() + "/key.pem";
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " + key_ + " -out " + cert_ + " 2>/dev/null");
    std::string conf = "server:\n";
    conf += "  interface: 127.0.0.1@" + std::to_string(tls_port_) + "\n";
    conf += "  interface: 127.0.0.1@" + std::to_string(https_port_) + "\n";
    conf += "  tls-port: " + std::to_string(tls_port_) + "\n";
    conf += "  https-port: " + std::to_string(https_port_) + "\n";
    conf += "  tls-service-key: \"" + key_ + "\"\n  tls-service-pem: \"" + cert_ + "\"\n";
    conf += "  http-endpoint: \"/dns-query\"\n";
    conf += "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  directory: \"" + dir_.Path() + "\"\n";
    conf += "  pidfile: \"\"\n  use-syslog: no\n  logfile: \"" + dir_.Path() + "/unbound.log\"\n";
    conf += "  verbosity: 1\n  log-queries: yes\n  do-ip6: no\n  module-config: \"iterator\"\n";
    conf += "  access-control: 127.0.0.0/8 allow\n";
    conf += "  local-zone: \".\" refuse\n  local-zone: \"test.\" static\n";
    for (const auto& d : local_data) conf += "  local-data: \"" + d + "\"\n";
    conf += "remote-control:\n  control-enable: no\n";
    const std::string path = dir_.Write("unbound.conf", conf);
    proc_ = std::make_unique<Process>(std::vector<std::string>{kUnbound, "-d", "-c", path}, tls_port_,
                                      dir_.Path() + "/out");
    (void)zentra::testing::WaitUntil([&] { return CanConnect(https_port_); }, zentra::testing::kWaitTimeout,
                                     std::chrono::milliseconds(10));
  }
  bool Ready() const { return proc_->Ready() && CanConnect(https_port_); }
  std::uint16_t TLSPort() const { return tls_port_; }
  std::uint16_t HTTPSPort() const { return https_port_; }
  const std::string& CertPath() const { return cert_; }
  /// How many queries for `name` of `type` the log shows.
  int Queries(const std::string& name, const std::string& type) const {
    std::ifstream in(dir_.Path() + "/unbound.log");
    std::string line;
    int n = 0;
    const std::string needle = " " + name + ". " + type + " IN";
    while (std::getline(in, line))
      if (line.find(needle) != std::string::npos) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::uint16_t tls_port_, https_port_;
  std::string cert_, key_;
  std::unique_ptr<Process> proc_;
};

/// The output of a command line, or empty when it fails.
inline std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

/// kdig's short answer lines for `name` of `type` at 127.0.0.1:`port`.
inline std::vector<std::string> Kdig(std::uint16_t port, const std::string& name, const std::string& type,
                                     const std::string& extra = "") {
  // `extra` comes last, so that it may override the defaults.
  std::istringstream in(Run(std::string(kKdig) + " @127.0.0.1 -p " + std::to_string(port) +
                            " +short +time=5 +retry=0 " + extra + " " + name + " " + type));
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace zentra::dns::dnstest
