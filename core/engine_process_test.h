#pragma once
// Test harness that plays the app: listens on a socket, starts QuarnCore with
// its address, and exchanges JSON lines with it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/shell.h"
#include "testing/wait_until.h"

namespace core::testing {

inline std::string TempDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("quarn-" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  return dir.string();
}

/// A TCP socket bound to a free port of 127.0.0.1 (listening when `backlog`
/// is above 0); the port goes into `port`.
inline int BindLoopback(int& port, int backlog = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  if (backlog > 0) listen(fd, backlog);
  return fd;
}

struct Exit {
  bool exited = false;  // by exit(), not by a signal
  int status = -1;
};

class EngineProcess {
 public:
  /// Listens on a unix socket in a fresh directory and starts the engine.
  EngineProcess() : EngineProcess(QUARNCORE_PATH, 0) {}

  /// The same with another copy of the engine program, run as `uid` when
  /// it is not 0 (the directory is opened to it).
  EngineProcess(std::string program, uid_t uid) : dir_(TempDir("engine")), program_(std::move(program)), uid_(uid) {
    if (uid_ != 0) {
      std::filesystem::permissions(dir_, std::filesystem::perms::all);
      if (chown(dir_.c_str(), uid_, uid_) != 0) return;
    }
    const std::string path = dir_ + "/app.sock";
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    if (uid_ != 0) chmod(path.c_str(), 0777);
    listen(listen_fd_, 1);
    Spawn({path});
    // A loaded machine can take long to start the engine; one that exited
    // will never connect.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 500) == 1) {
        fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        break;
      }
      siginfo_t info{};  // looked at, not reaped: Wait still reports how it ended
      if (pid_ <= 0 || (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                        info.si_pid == pid_))
        break;
    }
  }

  /// Starts the engine with these arguments and no listener of ours.
  explicit EngineProcess(std::vector<std::string> args) : dir_(TempDir("engine")), program_(QUARNCORE_PATH) {
    Spawn(std::move(args));
  }

  ~EngineProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
    if (listen_fd_ >= 0) close(listen_fd_);
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  pid_t pid() const { return pid_; }
  bool Connected() const { return fd_ >= 0; }
  const std::string& dir() const { return dir_; }
  int fd() const { return fd_; }

  void SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void Send(const std::string& id, const std::string& method, const nlohmann::json& data) {
    SendRaw(nlohmann::json{{"id", id}, {"method", method}, {"data", data}}.dump() + "\n");
  }

  /// The next line from the engine, or none after `timeout` or at its end.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = in_.find('\n'); nl != std::string::npos) {
        std::string line = in_.substr(0, nl);
        in_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }

  /// The next line as JSON, skipping pushed records unless `pushes`; none
  /// when no line came within `timeout`.
  std::optional<nlohmann::json> ReadJson(bool pushes = false,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    while (auto line = ReadLine(timeout)) {
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (!pushes && j.is_object() && j.value("method", "") == "message") continue;
      return j;
    }
    return std::nullopt;
  }

  /// Sends an action and waits for its reply's data. A loaded machine may
  /// take many seconds to start listeners: the bound is for an engine that
  /// never answers.
  nlohmann::json Call(const std::string& method, const nlohmann::json& data = nullptr) {
    const std::string id = method + "#" + std::to_string(++seq_);
    Send(id, method, data);
    while (auto j = ReadJson(false, std::chrono::seconds(60))) {
      if (j->value("id", "") == id) return (*j)["data"];
    }
    return "<no reply>";
  }

  /// Waits for the process to end.
  Exit Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    int status = 0;
    if (!zentra::testing::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout,
                                    std::chrono::milliseconds(5)))
      return {};
    pid_ = -1;
    if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
    return {false, WTERMSIG(status)};
  }

  /// Everything the engine wrote to standard output / error so far.
  std::string Stdout() { return Drain(out_fd_, out_); }
  std::string Stderr() { return Drain(err_fd_, err_); }

 private:
  void Spawn(std::vector<std::string> args) {
    int out[2], err[2];
    pipe2(out, O_CLOEXEC);
    pipe2(err, O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      std::vector<char*> argv{program_.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      setenv("HOME", dir_.c_str(), 1);
      if (uid_ != 0 && (setgroups(0, nullptr) != 0 || setgid(uid_) != 0 || setuid(uid_) != 0)) _exit(126);
      execv(program_.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  }

  static std::string Drain(int fd, std::string& acc) {
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) acc.append(buf, static_cast<std::size_t>(n));
    return acc;
  }

  std::string dir_;
  std::string program_;
  uid_t uid_ = 0;
  int listen_fd_ = -1;
  int fd_ = -1;
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string in_, out_, err_;
  int seq_ = 0;
};

using zentra::testing::FreePort;
using zentra::testing::FreeTcpUdpPort;

// A body of every byte value in a pattern that no shift repeats.
inline std::string BigBody(std::size_t n = 3 << 20) {
  std::string b(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& ch : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return b;
}

// The size and FNV-1a digest of a body, as text.
inline std::string Digest(const std::string& body) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char ch : body) h = (h ^ ch) * 1099511628211ull;
  return std::to_string(body.size()) + " " + std::to_string(h);
}

// Answers HEAD with 204 after a 2 ms pause (a delay test that measures 0 ms
// counts as failed, and loopback is that fast) and every other request on its own connection with
// 200 "ok"; "/big" gets a 3 MiB body, "POST /sum" the size and digest of its
// body; "/slow" gets a
// 100000-byte body whose first 1000 bytes come at once and the rest after
// `Release`.
class WebServer {
 public:
  WebServer() {
    fd_ = BindLoopback(port_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        if (req.starts_with("HEAD ")) {
          heads_++;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
          send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
          close(c);
          continue;
        }
        if (req.starts_with("GET /big ")) {
          const std::string body = BigBody();
          const std::string head =
              "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
          send(c, head.data(), head.size(), MSG_NOSIGNAL);
          send(c, body.data(), body.size(), MSG_NOSIGNAL);
          close(c);
          continue;
        }
        if (req.starts_with("POST /sum ")) {
          const auto head_end = req.find("\r\n\r\n") + 4;
          const auto at = req.find("Content-Length: ");
          const std::size_t want = at == std::string::npos ? 0 : std::stoul(req.substr(at + 16));
          std::string body = req.substr(head_end);
          while (body.size() < want) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            body.append(buf, static_cast<std::size_t>(n));
          }
          const std::string sum = Digest(body);
          const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(sum.size()) +
                                    "\r\nConnection: close\r\n\r\n" + sum;
          send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
          close(c);
          continue;
        }
        if (req.starts_with("GET /slow ")) {
          const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n";
          const std::string body(100000, 'x');
          send(c, head.data(), head.size(), MSG_NOSIGNAL);
          send(c, body.data(), 1000, MSG_NOSIGNAL);
          while (!released_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          send(c, body.data() + 1000, body.size() - 1000, MSG_NOSIGNAL);
          close(c);
          continue;
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~WebServer() {
    Release();
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  void Release() { released_ = true; }
  /// HEAD requests answered so far.
  int Heads() const { return heads_.load(); }

 private:
  std::atomic<bool> released_{false};
  std::atomic<int> heads_{0};
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// curl's exit status and body.
inline std::pair<int, std::string> Curl(const std::string& args) {
  auto r = zentra::testing::Curl(args);
  return {r.status, std::move(r.output)};
}


// Whether the engine's log after `seen` has a line beginning `head` that
// holds `also` and whose cause is a port another process holds.
inline bool PortTakenIn(const std::string& log, std::size_t seen, const std::string& head,
                        const std::string& also = "") {
  for (auto at = log.find(head, seen); at != std::string::npos; at = log.find(head, at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    if (line.find("address already in use") != std::string::npos && line.find(also) != std::string::npos) return true;
  }
  return false;
}

// A port of a listener entry on other free ports: a number, or a text of
// ports parted by commas (one listener on several ports).
inline nlohmann::json OtherPorts(const nlohmann::json& port) {
  if (!port.is_string()) return zentra::testing::FreeTcpUdpPort();
  std::string out = std::to_string(zentra::testing::FreeTcpUdpPort());
  for (char c : port.get<std::string>())
    if (c == ',') out += "," + std::to_string(zentra::testing::FreeTcpUdpPort());
  return out;
}

// Points each node of `proxies` that reaches a listener of `was` on
// 127.0.0.1 at the port the listener has in `now` (the same listeners, some
// of them moved to other ports).
inline void FollowListeners(nlohmann::json& proxies, const nlohmann::json& was, const nlohmann::json& now) {
  for (std::size_t i = 0; i < was.size() && i < now.size(); ++i) {
    if (was[i]["port"] == now[i]["port"]) continue;
    for (auto& p : proxies)
      if (p.value("server", "") == "127.0.0.1" && p.contains("port") && p["port"] == was[i]["port"])
        p["port"] = now[i]["port"];
  }
}

// The listening address of a forward: the second field of a
// "network,address,target[,proxy]" text, or the "address" of a record.
inline std::string TunnelAddress(const nlohmann::json& t) {
  if (t.is_object()) return t.value("address", "");
  if (!t.is_string()) return "";
  const std::string text = t;
  const auto first = text.find(',');
  if (first == std::string::npos) return "";
  return text.substr(first + 1, text.find(',', first + 1) - first - 1);
}

// The port of the first forward of `config` ("tunnels"), as the engine runs it.
inline int TunnelPort(const nlohmann::json& config) {
  const std::string address = TunnelAddress(config["tunnels"][0]);
  return std::atoi(address.substr(address.rfind(':') + 1).c_str());
}

// The forwards of `config` ("tunnels") with `from` made `to` wherever it is
// their address or their target.
inline void MoveTunnelAddress(nlohmann::json& config, const std::string& from, const std::string& to) {
  for (auto& t : config["tunnels"]) {
    if (t.is_object()) {
      for (const char* key : {"address", "target"})
        if (t.value(key, "") == from) t[key] = to;
      continue;
    }
    if (!t.is_string()) continue;
    const std::string text = t;
    std::string out;
    for (std::size_t at = 0; at <= text.size();) {
      const auto comma = std::min(text.find(',', at), text.size());
      const std::string field = text.substr(at, comma - at);
      out += (at == 0 ? "" : ",") + (field == from ? to : field);
      at = comma + 1;
    }
    t = out;
  }
}

// Sets up `config` on a fresh mixed port and (as `SetUp` says) starts the
// listeners; the mixed port, 0 when the engine did not start.
// `config` is left as the engine runs it. The port is free for UDP too (the
// mixed port's SOCKS5 association binds it). A port picked free may still
// be taken before the engine binds it, by another test's connection, say:
// then whatever could not bind moves to another port and the configuration
// is set up again: the mixed port, the HTTP port ("port"), each named
// listener ("listeners", with the nodes of "proxies" that reach it), the
// controllers ("external-controller", "external-controller-tls") and the
// forwards ("tunnels", with the targets of forwards that reach them) on
// 127.0.0.1.
struct SetUp {
  /// Runs after each set-up, with the mixed port.
  std::function<void(int)> before_start{};
  /// False: set up only, the listeners are not started.
  bool listen = true;
  /// The parameters of "setupConfig".
  nlohmann::json data = nlohmann::json::object();
};
inline int StartConfigured(EngineProcess& engine, nlohmann::json& config, const SetUp& how = {}) {
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home);
  if (engine.Call("initKorvo", nlohmann::json{{"home-dir", home}, {"version", 14}}.dump()) != true) return 0;
  config["mixed-port"] = zentra::testing::FreeTcpUdpPort();
  const auto fresh = [] { return "127.0.0.1:" + std::to_string(zentra::testing::FreeTcpUdpPort()); };
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int mixed = config["mixed-port"];
    std::ofstream(home + "/config.json") << config.dump();
    const std::size_t seen = engine.Stdout().size();
    if (engine.Call("setupConfig", how.data.dump()) != "") return 0;
    if (how.before_start) how.before_start(mixed);
    if (how.listen && engine.Call("startListener") != true) return 0;
    // The engine logs a failed start before it answers.
    const std::string log = engine.Stdout();
    bool moved = false;
    if (how.listen && log.find("Start Mixed(http+socks) server error: ", seen) != std::string::npos) {
      config["mixed-port"] = zentra::testing::FreeTcpUdpPort();
      moved = true;
    }
    if (how.listen && config.contains("port") && log.find("Start HTTP server error: ", seen) != std::string::npos) {
      config["port"] = zentra::testing::FreeTcpUdpPort();
      moved = true;
    }
    if (config.contains("listeners")) {
      for (auto& l : config["listeners"]) {
        if (!l.contains("port") || !PortTakenIn(log, seen, "Listener " + l.value("name", "") + " listen err: ")) continue;
        const nlohmann::json was = l;
        l["port"] = OtherPorts(l["port"]);
        moved = true;
        // A node of this engine that reaches the listener follows it.
        if (config.contains("proxies"))
          FollowListeners(config["proxies"], nlohmann::json::array({was}), nlohmann::json::array({l}));
      }
    }
    for (const auto& [key, head] : {std::pair<std::string, std::string>{"external-controller", "External controller listen error: "},
                                    {"external-controller-tls", "External controller tls listen error: "}}) {
      if (config.value(key, "").starts_with("127.0.0.1:") && PortTakenIn(log, seen, head)) {
        config[key] = fresh();
        moved = true;
      }
    }
    if (config.contains("tunnels")) {
      for (std::size_t i = 0; i < config["tunnels"].size(); ++i) {
        const std::string address = TunnelAddress(config["tunnels"][i]);
        if (!address.starts_with("127.0.0.1:") || !PortTakenIn(log, seen, "Start tunnel ", address + ":")) continue;
        MoveTunnelAddress(config, address, fresh());
        moved = true;
      }
    }
    if (!moved) return mixed;
  }
  return 0;
}

// StartConfigured on a copy of `config`, for a test that needs none of the
// ports but the mixed one.
inline int StartMixed(EngineProcess& engine, nlohmann::json config) { return StartConfigured(engine, config); }

// One proxy of a client engine: its node, named `name`, reaches the server
// at 127.0.0.1:`server_port`, and destination port `to_port` goes to it.
struct ProxyRoute {
  std::string name;
  nlohmann::json node;
  int server_port = 0;
  int to_port = 0;
};

// Starts `client` on a fresh mixed port with a proxy and a "DST-PORT" rule
// for each route; every other destination is refused. The mixed port, 0
// when the client did not start.
inline int StartRouted(EngineProcess& client, const std::vector<ProxyRoute>& routes) {
  nlohmann::json proxies = nlohmann::json::array(), rules = nlohmann::json::array();
  for (const auto& r : routes) {
    nlohmann::json p = r.node;
    p["name"] = r.name;
    p["server"] = "127.0.0.1";
    p["port"] = r.server_port;
    proxies.push_back(std::move(p));
    rules.push_back("DST-PORT," + std::to_string(r.to_port) + "," + r.name);
  }
  rules.push_back("MATCH,REJECT");
  return StartMixed(client, nlohmann::json{{"mode", "rule"}, {"proxies", proxies}, {"rule", rules}});
}

// One DNS query for "ss.test" A through the mixed port's SOCKS5 UDP
// association to 127.0.0.1:`dns_port`; the answer's bytes, empty when none
// came (`why`, when given, then says which step failed).
inline std::string SocksUDPQuery(int mixed, int dns_port, std::string* why = nullptr) {
  std::string failed;
  auto fail = [&](std::string what) {
    if (failed.empty()) failed = std::move(what);
  };
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(mixed));
  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  // The replies of the association's set-up: a bound for a server that
  // never answers, not a time they are expected in.
  timeval setup_wait{20, 0};
  setsockopt(tcp, SOL_SOCKET, SO_RCVTIMEO, &setup_wait, sizeof setup_wait);
  std::string answer;
  unsigned char buf[1500];
  if (connect(tcp, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    fail("no connection to the SOCKS port");
  } else {
    const unsigned char greet[] = {5, 1, 0};
    const unsigned char assoc[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    send(tcp, greet, sizeof greet, 0);
    if (recv(tcp, buf, 2, MSG_WAITALL) != 2 || buf[0] != 5 || buf[1] != 0) fail("no greeting reply");
    if (failed.empty()) send(tcp, assoc, sizeof assoc, 0);
    if (failed.empty() && (recv(tcp, buf, 10, MSG_WAITALL) != 10 || buf[1] != 0 || buf[3] != 1))
      fail("UDP ASSOCIATE refused or not answered");
    sockaddr_in relay{};
    if (failed.empty()) {
      relay.sin_family = AF_INET;
      std::memcpy(&relay.sin_addr, buf + 4, 4);
      std::memcpy(&relay.sin_port, buf + 8, 2);
      // A relay on the wildcard address is reached on loopback; one
      // anywhere else is no relay of the test's.
      if (relay.sin_addr.s_addr == htonl(INADDR_ANY)) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if ((ntohl(relay.sin_addr.s_addr) >> 24) != 127) fail("the relay is not on loopback");
    }
    if (failed.empty()) {
      int udp = socket(AF_INET, SOCK_DGRAM, 0);
      timeval tv{3, 0};
      setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string pkt{0, 0, 0, 1, 127, 0, 0, 1, static_cast<char>(dns_port >> 8), static_cast<char>(dns_port & 0xff)};
      const char query[] = "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x02ss\x04test\x00\x00\x01\x00\x01";
      pkt.append(query, sizeof query - 1);
      // UDP may drop a datagram: a few tries; a late answer to one try
      // counts for the next.
      for (int attempt = 0; attempt < 5 && answer.empty(); ++attempt) {
        sendto(udp, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
        ssize_t n = recv(udp, buf, sizeof buf, 0);
        if (n > 10) answer.assign(reinterpret_cast<char*>(buf) + 10, static_cast<std::size_t>(n - 10));
      }
      if (answer.empty()) fail("no answer to 5 queries");
      close(udp);
    }
  }
  close(tcp);
  if (why != nullptr) *why = failed;
  return answer;
}

// A SOCKS5 CONNECT through the mixed port to 127.0.0.1:`port`: the
// connected socket, or -1 when refused.
inline int SocksConnect(int mixed, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(mixed));
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const unsigned char hello[] = {5, 1, 0};
  unsigned char r[10];
  const unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8),
                               static_cast<unsigned char>(port & 0xff)};
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || send(fd, hello, 3, 0) != 3 ||
      recv(fd, r, 2, MSG_WAITALL) != 2 || send(fd, req, sizeof req, 0) != sizeof req ||
      recv(fd, r, 10, MSG_WAITALL) != 10 || r[1] != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A loopback server that runs `serve` on each connection in a thread of its
// own, until it is destroyed.
class TcpServer {
 public:
  explicit TcpServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = BindLoopback(port_, 64);
    accepting_ = std::thread([this] {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) {
          if (stop_) return;
          continue;
        }
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        workers_.emplace_back([this, c] {
          serve_(c);
          close(c);
        });
      }
    });
  }
  ~TcpServer() {
    stop_ = true;
    accepting_.join();
    for (auto& t : workers_) t.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepting_;
  std::vector<std::thread> workers_;
};

// dnsmasq on a free port of 127.0.0.1 (written to `port`) answering `name`
// A with `address` and nothing else; it binds the port for TCP too.
inline std::unique_ptr<zentra::testing::Peer> DnsmasqFor(int& port, const std::string& name,
                                                         const std::string& address) {
  return zentra::testing::PeerOnFreePort(port, [&](int at) {
    return std::vector<std::string>{"/usr/sbin/dnsmasq",  "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                    "--bind-interfaces", "--listen-address=127.0.0.1", "-p", std::to_string(at),
                                    "--address=/" + name + "/" + address, "--pid-file="};
  });
}

// dnsmasq answering "ss.test" A with 192.0.2.7.
inline std::unique_ptr<zentra::testing::Peer> SsTestDnsmasq(int& port) { return DnsmasqFor(port, "ss.test", "192.0.2.7"); }

}  // namespace core::testing
