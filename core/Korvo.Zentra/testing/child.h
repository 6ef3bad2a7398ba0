#pragma once
// A child program with pipes on its standard input and output: tests read
// what it prints (each read bounded) and end it by closing its input, or
// with SIGTERM when the value goes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace zentra::testing {

class Child {
 public:
  /// Starts `args[0]` (looked up on PATH); `Pid()` is -1 when it could not.
  explicit Child(const std::vector<std::string>& args) {
    int out[2], in[2];
    if (pipe(out) != 0) return;
    if (pipe(in) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~Child() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// The next line it prints, waiting at most `timeout_ms` for each byte;
  /// what came so far when it ends or stays silent.
  std::string Line(int timeout_ms = 15000) {
    std::string line;
    char c;
    while (line.size() < 4096) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0 || read(out_, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }
  pid_t Pid() const { return pid_; }
  /// Writes `text` to its standard input.
  bool Write(const std::string& text) {
    return in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
};

/// A python3 child running `script`.
inline std::vector<std::string> Python(const std::string& script) { return {"python3", "-c", script}; }

/// A python3 child holding the client side of a TCP connection to a
/// loopback listener of this process; `Port()` is the child's local port
/// (0 when it did not start or connect).
class LoopbackTcpClient {
 public:
  LoopbackTcpClient() : listener_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return;
    child_.emplace(Python("import socket,sys\ns=socket.create_connection(('127.0.0.1'," +
                          std::to_string(ntohs(sa.sin_port)) +
                          "))\nprint(s.getsockname()[1],flush=True)\nsys.stdin.read()\n"));
    std::string line = child_->Line();
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
      port_ = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~LoopbackTcpClient() {
    child_.reset();
    close(listener_);
  }
  LoopbackTcpClient(const LoopbackTcpClient&) = delete;
  LoopbackTcpClient& operator=(const LoopbackTcpClient&) = delete;
  std::uint16_t Port() const { return port_; }
  pid_t Pid() const { return child_ ? child_->Pid() : -1; }

 private:
  int listener_;
  std::optional<Child> child_;
  std::uint16_t port_ = 0;
};

}  // namespace zentra::testing
