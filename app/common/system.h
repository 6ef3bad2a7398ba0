#pragma once

// The app's door to the operating system: its version, ending and hiding the
// app, and the administrator step that lets the engine open a TUN device.

#include <QFuture>

#include <mutex>
#include <string>
#include <vector>

#include "app/common/command_runner.h"
#include "app/enum/enum.h"

class QThreadPool;

namespace app::common {

class Window;

/// The operating system's own half of `System`: how its version reads and
/// how the engine is given the rights that TUN needs. Each operating system
/// has its form in app/platform/<os>/.
class SystemForm {
 public:
  virtual ~SystemForm() = default;
  /// The major version from the kernel release that `uname -r` prints; 0 when it does not read.
  virtual int majorVersion(const std::string& release) const = 0;
  /// Whether the engine file at `corePath` has the rights already.
  virtual bool checkIsAdmin(CommandRunner& runner, const PlatformPrograms& programs,
                            const std::string& corePath) const = 0;
  /// Asks for the rights; what the asking command gave.
  virtual CommandResult authorize(CommandRunner& runner, const PlatformPrograms& programs,
                                  const std::string& corePath) const = 0;
  /// The processor kind the update manifest is read for: "arm" on Apple
  /// silicon, "amd" on every other machine. Only macOS asks the machine; any
  /// other platform is "amd".
  virtual std::string processorKind(CommandRunner& runner, const PlatformPrograms& programs) const {
    (void)runner;
    (void)programs;
    return "amd";
  }
};

class System {
 public:
  /// `window` may be null (no desktop window): `exit` and `back` then do nothing.
  System(CommandRunner& runner, PlatformPrograms programs, std::string corePath, const SystemForm& form,
         Window* window = nullptr)
      : runner_(runner), programs_(std::move(programs)), corePath_(std::move(corePath)), form_(form), window_(window) {}

  /// The operating system's major version: macOS's from the Darwin release, else the kernel's; 0 when unknown.
  int version() const;
  /// The same read from the kernel itself, with no command: for the start-up on the event loop.
  int runningVersion() const;
  void exit() const;
  void back() const;
  void setWindow(Window* window) { window_ = window; }

  /// Whether the engine file already has the rights (the form decides which).
  bool checkIsAdmin() const;
  /// `none` when the rights are there; else asks for them: `success` or `error`.
  enums::AuthorizeCode authorizeCore() const;
  /// "arm" on Apple silicon, "amd" otherwise; it runs a command, so off the event loop only.
  std::string macOSArchitecture() const;

  // The same on a worker of `pool` (the global pool when none), so that the
  // commands, and the administrator's prompt above all, never block the event
  // loop. Each hands back one result; the System must outlive it.
  QFuture<int> versionAsync(QThreadPool* pool = nullptr) const;
  QFuture<bool> checkIsAdminAsync(QThreadPool* pool = nullptr) const;
  /// While one step runs, a second request shares its result instead of asking again.
  QFuture<enums::AuthorizeCode> authorizeCoreAsync(QThreadPool* pool = nullptr) const;
  /// The processor kind of the update manifest ("arm" or "amd", see
  /// `SystemForm::processorKind`), asked on a worker.
  QFuture<std::string> macOSArchitectureAsync(QThreadPool* pool = nullptr) const;

 private:
  CommandRunner& runner_;
  PlatformPrograms programs_;
  std::string corePath_;
  const SystemForm& form_;
  Window* window_;
  mutable std::mutex authorizing_mu_;
  mutable QFuture<enums::AuthorizeCode> authorizing_;
};

}  // namespace app::common
