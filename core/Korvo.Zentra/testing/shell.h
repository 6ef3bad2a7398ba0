#pragma once
// Shell commands for tests (curl, ip, peer tools): the exit status and what
// the command wrote to standard output.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>

namespace zentra::testing {

struct ShellResult {
  int status = -1;  ///< the exit status; -1 when the shell did not run or was killed
  std::string output;
  friend bool operator==(const ShellResult&, const ShellResult&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ShellResult& r) {
    return os << "status " << r.status << ", output \"" << r.output << "\"";
  }
};

/// Runs `cmd` with /bin/sh and collects its standard output.
inline ShellResult RunShell(const std::string& cmd) {
  ShellResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
  const int st = ::pclose(p);
  r.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

/// The standard output of `cmd`.
inline std::string Shell(const std::string& cmd) { return RunShell(cmd).output; }

/// Starts this test program over to run the one (disabled) test `name`
/// through its return from main: its exit status and everything it wrote.
inline ShellResult RunThisProgram(const std::string& name) {
  return RunShell("'/proc/" + std::to_string(::getpid()) + "/exe' --gtest_also_run_disabled_tests --gtest_filter=" +
                  name + " 2>&1");
}

/// curl, silent and bounded to `max_seconds`, with `args` (options and URL):
/// its exit status and body.
inline ShellResult Curl(const std::string& args, int max_seconds = 10) {
  return RunShell("curl -s -m " + std::to_string(max_seconds) + " " + args + " 2>/dev/null");
}

}  // namespace zentra::testing
