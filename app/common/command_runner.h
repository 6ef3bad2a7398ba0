#pragma once

// Platform commands run through one replaceable runner, with their program
// paths as settings, so that tests can put a recording program in their place.
// Every run has a time limit: a command still running then is killed and
// reported as timed out, so that no command the system hangs in can hold the
// app. Callers run commands off the event loop.

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace app::common {

/// What a finished command gave.
struct CommandResult {
  bool started = false;  // false when the program could not be run at all
  int exitCode = -1;
  std::string standardOutput;
  std::string standardError;
  bool timedOut = false;   // killed at its time limit
  bool cancelled = false;  // not run, or killed, because the app is ending
};

/// Runs a program with its arguments, each passed as one argument and never
/// through a shell, and waits for it to end, at most `limit`.
class CommandRunner {
 public:
  /// What a settings or query command may take.
  static constexpr std::chrono::milliseconds kLimit{5000};
  /// What a command that asks the user (an administrator's password) may take.
  static constexpr std::chrono::milliseconds kPromptLimit{120000};

  virtual ~CommandRunner() = default;
  CommandResult run(const std::string& program, const std::vector<std::string>& arguments,
                    std::chrono::milliseconds limit = kLimit) {
    return runFor(program, arguments, limit);
  }

 protected:
  virtual CommandResult runFor(const std::string& program, const std::vector<std::string>& arguments,
                               std::chrono::milliseconds limit) = 0;
};

/// Runs commands as child processes.
class ProcessCommandRunner final : public CommandRunner {
 public:
  /// Kills the commands that run and refuses every later one (the app's end).
  void cancelAll();

 protected:
  CommandResult runFor(const std::string& program, const std::vector<std::string>& arguments,
                       std::chrono::milliseconds limit) override;

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::set<long long> running_;  // the children's process ids
};

/// How a result that did not succeed reads in the log: "timed out after 5 s
/// and was killed", "cut short by the app's end", "could not run" or "exit N".
std::string describeFailure(const CommandResult& result, std::chrono::milliseconds limit);

/// The programs of the platform commands.
struct PlatformPrograms {
  std::string stat = "/usr/bin/stat";
  std::string osascript = "/usr/bin/osascript";
  std::string uname = "uname";
  std::string pkexec = "pkexec";
  std::string setcap = "/usr/sbin/setcap";
  std::string getcap = "/usr/sbin/getcap";
};

/// The process-wide runner.
ProcessCommandRunner& commandRunner();

}  // namespace app::common
