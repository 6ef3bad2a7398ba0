#pragma once
// Peer programs for tests (proxy servers, TLS servers): started on a loopback
// port the test picked, stopped when the value goes; and the scratch
// directory their configuration files live in.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/ports.h"
#include "testing/wait_until.h"

extern char** environ;

namespace zentra::testing {

/// The path of `name` on PATH (or /usr/sbin, /sbin), empty when it is not
/// installed.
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

/// `args` run under a shell that kills the program's process group once this
/// test program is gone, however it ended (a time-out's kill runs no
/// destructor), or when the shell is stopped (as `Peer` stops it).
inline std::vector<std::string> TiedToThisProgram(const std::vector<std::string>& args) {
  std::string cmd = "setsid";
  for (const auto& a : args) {
    cmd += " '";
    for (char c : a) cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += "'";
  }
  const std::string owner = std::to_string(::getpid());
  return {"/bin/sh", "-c",
          cmd + " & n=$!; trap 'kill -9 -$n $n 2>/dev/null; exit 0' TERM INT; while kill -0 " + owner +
              " 2>/dev/null && kill -0 $n 2>/dev/null; do sleep 0.2; done; kill -9 -$n $n 2>/dev/null"};
}

/// The loopback port between a shadowsocks-libev program and the SIP003
/// plug-in it started, found in the environment (SS_LOCAL_PORT) of a process
/// under `pid`; 0 while there is none. The programs listen on their own
/// port and start the plug-in in either order, so a peer with a plug-in is
/// ready once both ports accept.
inline std::uint16_t PluginHop(pid_t pid) {
  // A process may end while its files are read, which makes the read fail
  // with an exception: its files then read as empty.
  auto slurp = [](const std::string& path) {
    std::string text;
    try {
      std::ifstream in(path);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      text.clear();
    }
    return text;
  };
  std::map<long, std::vector<long>> children;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = slurp(e.path() / "stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) continue;
    children[std::atol(text.c_str() + close + 4)].push_back(std::atol(name.c_str()));
  }
  std::vector<long> todo = children[pid];
  while (!todo.empty()) {
    const long p = todo.back();
    todo.pop_back();
    std::istringstream env(slurp("/proc/" + std::to_string(p) + "/environ"));
    for (std::string var; std::getline(env, var, '\0');)
      if (var.starts_with("SS_LOCAL_PORT=")) return static_cast<std::uint16_t>(std::atoi(var.c_str() + 14));
    const auto& more = children[p];
    todo.insert(todo.end(), more.begin(), more.end());
  }
  return 0;
}

/// Whether `pid` or a process under it holds a socket of the kernel's
/// tables `tables` in state `state` on port `port` (of any local address),
/// and no other process holds one in the same table: a program that binds
/// with SO_REUSEPORT shares a port another program was told as well, and
/// the kernel then spreads the port's traffic over both.
inline bool HoldsPort(pid_t pid, int port, std::initializer_list<const char*> tables, const std::string& state) {
  char tail[8];
  std::snprintf(tail, sizeof tail, ":%04X", port);
  // Each matching socket, with the table it is in.
  std::vector<std::pair<std::string, const char*>> sockets;
  for (const char* path : tables) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, addr, remote, st, queues, timer, retransmits, uid, timeout, ino;
      fields >> slot >> addr >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> ino;
      if (st == state && addr.ends_with(tail)) sockets.emplace_back("socket:[" + ino + "]", path);
    }
  }
  if (sockets.empty()) return false;
  std::vector<bool> held(sockets.size());
  std::error_code ec;
  for (std::vector<pid_t> todo{pid}; !todo.empty();) {
    const std::string proc = "/proc/" + std::to_string(todo.back());
    todo.pop_back();
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
      const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
      for (std::size_t i = 0; i < sockets.size(); ++i)
        if (sockets[i].first == target) held[i] = true;
    }
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
      std::ifstream children(task.path() / "children");
      for (pid_t child; children >> child;) todo.push_back(child);
    }
  }
  bool any = false;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    if (!held[i]) continue;
    any = true;
    for (std::size_t j = 0; j < sockets.size(); ++j)
      if (!held[j] && sockets[j].second == sockets[i].second) return false;
  }
  return any;
}

/// Whether `pid` or a process under it listens on TCP port `port`. A port
/// picked free may be taken by another program before this one binds it:
/// that one would answer in its place, and this one may have exited already.
inline bool ListensOn(pid_t pid, int port) { return HoldsPort(pid, port, {"/proc/net/tcp", "/proc/net/tcp6"}, "0A"); }

/// Whether `pid` or a process under it has bound UDP port `port`.
inline bool BindsUdp(pid_t pid, int port) { return HoldsPort(pid, port, {"/proc/net/udp", "/proc/net/udp6"}, "07"); }

/// A program serving a loopback port, its output discarded; ready once the
/// port accepts connections (waits up to 20 s). Stopped with SIGTERM, then
/// SIGKILL after 2 s.
class Peer {
 public:
  Peer(std::vector<std::string> args, std::uint16_t port)
      : Peer(std::move(args), [port] { return CanConnect(port); }) {
    port_ = port;
  }
  /// A program whose readiness `ready` tells (a UDP service, say); waits up
  /// to 20 s for it.
  /// A program whose readiness `ready` tells from its process id (by what
  /// it started, say); waits up to 20 s for it.
  Peer(std::vector<std::string> args, std::function<bool(pid_t)> ready)
      : Peer(std::move(args), [this, ready = std::move(ready)] { return ready(pid_); }) {}
  Peer(std::vector<std::string> args, std::function<bool()> ready) : ready_(std::move(ready)) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // A loaded machine can take seconds to start an interpreter; a peer that
    // exits ends the wait at once.
    if (pid_ > 0)
      (void)WaitUntil(
          [this] {
            if (ready_()) return true;
            if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
            pid_ = -1;
            return true;
          },
          std::chrono::seconds(20), std::chrono::milliseconds(10));
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Some peers finish their open connections first (tinyproxy waits for
    // its workers): two seconds, then they are killed.
    if (WaitUntil([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(2),
                  std::chrono::milliseconds(10)))
      return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool Ready() const { return pid_ > 0 && ready_(); }
  std::uint16_t Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::function<bool()> ready_;
};

/// A program told its port by `args` (given the port), started on a port
/// free for TCP and UDP and ready once it listens there itself. A port
/// picked free may be taken before the program binds it: it then starts
/// again on another, up to three times. `port` is the one it runs on.
inline std::unique_ptr<Peer> PeerOnFreePort(int& port, const std::function<std::vector<std::string>(int)>& args) {
  std::unique_ptr<Peer> peer;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = FreeTcpUdpPort();
    const int at = port;
    peer = std::make_unique<Peer>(args(at), std::function<bool(pid_t)>([at](pid_t pid) { return ListensOn(pid, at); }));
    if (peer->Ready()) break;
  }
  return peer;
}

namespace detail {
// The scratch directories that exist now, each with the process that made
// it. Whatever is left at exit (a directory held by a static object that is
// never destroyed) goes then; a forked child's exit leaves its parent's alone.
struct LiveDirs {
  std::mutex mu;
  std::map<std::string, pid_t> made;
};
inline LiveDirs& TheLiveDirs() {
  static LiveDirs* dirs = [] {
    auto* d = new LiveDirs();
    std::atexit([] {
      LiveDirs& live = TheLiveDirs();
      std::lock_guard lock(live.mu);
      for (const auto& [path, by] : live.made) {
        std::error_code ignored;
        if (by == ::getpid()) std::filesystem::remove_all(path, ignored);
      }
    });
    return d;
  }();
  return *dirs;
}
}  // namespace detail

/// A directory under /tmp that lives as long as the value, and no longer
/// than the program.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/zentra-test-XXXXXX";
    path = ::mkdtemp(tmpl);
    auto& live = detail::TheLiveDirs();
    std::lock_guard lock(live.mu);
    live.made[path] = ::getpid();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    auto& live = detail::TheLiveDirs();
    std::lock_guard lock(live.mu);
    live.made.erase(path);
  }
  /// Writes `text` to the file `name` in the directory; its path.
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string p = path + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  std::string path;
};

}  // namespace zentra::testing
