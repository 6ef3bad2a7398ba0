#pragma once

// Platform commands run through one replaceable runner, with their program
// paths as settings, so that tests can put a recording program in their place.

#include <string>
#include <vector>

namespace app::common {

/// What a finished command gave.
struct CommandResult {
  bool started = false;  // false when the program could not be run at all
  int exitCode = -1;
  std::string standardOutput;
  std::string standardError;
};

/// Runs a program with its arguments, each passed as one argument and never
/// through a shell, and waits for it to end.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandResult run(const std::string& program, const std::vector<std::string>& arguments) = 0;
};

/// Runs commands as child processes.
class ProcessCommandRunner final : public CommandRunner {
 public:
  CommandResult run(const std::string& program, const std::vector<std::string>& arguments) override;
};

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
CommandRunner& commandRunner();

}  // namespace app::common
