#include "listener/tun/command.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zentra::listener::tun {
namespace {

std::mutex g_cmd_mu;
ProgramPaths g_programs;
CommandRunnerPtr g_runner;

// The capabilities a network tool needs from the engine.
constexpr int kNetCaps[] = {CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE};

// In the child, before exec: makes the permitted network capabilities
// inheritable and ambient, so they survive exec of a program without file
// capabilities. Raw system calls only (the child of a threaded process).
void RaiseAmbientCaps() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return;
  bool any = false;
  for (int cap : kNetCaps) {
    const unsigned bit = 1u << (cap % 32);
    if (data[cap / 32].permitted & bit) {
      data[cap / 32].inheritable |= bit;
      any = true;
    }
  }
  if (!any || ::syscall(SYS_capset, &hdr, data) != 0) return;
  for (int cap : kNetCaps) (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0);
}

}  // namespace

Result<std::string> ProcessRunner::Run(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string line = fmt::format("{}", fmt::join(argv_s, " "));

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error(fmt::format("run {}: pipe failed", line)));
  // The engine's sockets carry no close-on-exec flag: a child holding a
  // listening socket would keep its port from being bound again.
  const long max_fd = ::sysconf(_SC_OPEN_MAX);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(Error(fmt::format("run {}: fork failed", line)));
  }
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
      for (long fd = 3; fd < (max_fd > 0 ? max_fd : 65536); ++fd) ::close(static_cast<int>(fd));
    RaiseAmbientCaps();
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The output is read until the program closes it or its time is up; a
  // program still running then is killed, so that a tool that hangs cannot
  // hold the TUN set-up (and the engine's start) for ever.
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  // Waits until `fd` can be read: > 0 then, 0 when the deadline passed, < 0 on an error.
  auto readable = [&deadline](int fd) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return 0;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready != 0) return ready;
    }
  };
  bool timed_out = false;
  std::string out;
  char buf[4096];
  for (;;) {
    const int ready = readable(fds[0]);
    if (ready == 0) timed_out = true;
    if (ready <= 0) break;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      if (out.size() < 65536) out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  // A program may close its output and go on: its end is awaited by the same deadline.
  if (!timed_out) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
      timed_out = readable(pidfd) == 0;
      ::close(pidfd);
    }
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  if (timed_out) {
    return Fail(Error(fmt::format("run {}: no end within {} ms, killed: {}", line, limit_.count(), out)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return Fail(Error(fmt::format("run {}: exit status {}: {}", line, code, out)));
  }
  return out;
}

ProgramPaths Programs() {
  std::lock_guard lock(g_cmd_mu);
  return g_programs;
}
void SetPrograms(ProgramPaths paths) {
  std::lock_guard lock(g_cmd_mu);
  g_programs = std::move(paths);
}

CommandRunnerPtr Runner() {
  std::lock_guard lock(g_cmd_mu);
  if (!g_runner) g_runner = std::make_shared<ProcessRunner>();
  return g_runner;
}
void SetRunner(CommandRunnerPtr runner) {
  std::lock_guard lock(g_cmd_mu);
  g_runner = std::move(runner);
}

}  // namespace zentra::listener::tun
