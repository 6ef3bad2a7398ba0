#pragma once
// Runs the system's network tools (`ip` on Linux, `ifconfig` and `route` on
// macOS) for the TUN device and its routes: a program and its arguments as a
// list, never through a shell. Program paths are settings, so a test can put
// a recording script in their place.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/error.h"

namespace zentra::listener::tun {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  /// Runs `program` with `args` and waits; its output (standard output and
  /// error together) when it exits with status 0, else an error naming the
  /// command, the status and the output.
  virtual Result<std::string> Run(const std::string& program, const std::vector<std::string>& args) = 0;
};
using CommandRunnerPtr = std::shared_ptr<CommandRunner>;

/// Runs the programs as child processes. A child inherits the engine's
/// network capabilities (administration, raw sockets, low ports) as ambient
/// capabilities, so an engine given them as file capabilities can run `ip`
/// without being root.
/// A program still running this long after its start is killed and its run fails.
inline constexpr std::chrono::milliseconds kCommandLimit{10000};

class ProcessRunner final : public CommandRunner {
 public:
  explicit ProcessRunner(std::chrono::milliseconds limit = kCommandLimit) : limit_(limit) {}
  Result<std::string> Run(const std::string& program, const std::vector<std::string>& args) override;

 private:
  std::chrono::milliseconds limit_;
};

/// Where the tools are.
struct ProgramPaths {
  std::string ip = "ip";
  std::string ifconfig = "/sbin/ifconfig";
  std::string route = "/sbin/route";
};
ProgramPaths Programs();
void SetPrograms(ProgramPaths paths);

/// The runner the TUN inbound uses: a `ProcessRunner` unless replaced.
CommandRunnerPtr Runner();
void SetRunner(CommandRunnerPtr runner);

}  // namespace zentra::listener::tun
