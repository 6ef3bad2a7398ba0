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

/// How the engine is given the rights that TUN needs.
enum class AdminForm {
  setuidRoot,        // macOS: owner root:admin and the setuid bit, granted through osascript's prompt
  fileCapabilities,  // Linux: capabilities granted with pkexec and setcap; the engine never runs setuid root
};

/// The form of the platform the app was built for.
AdminForm nativeAdminForm();

/// The capabilities the engine needs on Linux for the TUN device, its routes
/// and the DNS port: "cap_net_admin,cap_net_bind_service,cap_net_raw+ep".
std::string linuxCoreCapabilities();

/// The AppleScript of the macOS administrator step: it reads the engine path
/// from its first argument and quotes it for the shell itself.
std::string authorizeAppleScript();

class System {
 public:
  /// `window` may be null (no desktop window): `exit` and `back` then do nothing.
  System(CommandRunner& runner, PlatformPrograms programs, std::string corePath, AdminForm form,
         Window* window = nullptr)
      : runner_(runner), programs_(std::move(programs)), corePath_(std::move(corePath)), form_(form), window_(window) {}

  /// The operating system's major version: macOS's from the Darwin release, else the kernel's; 0 when unknown.
  int version() const;
  void exit() const;
  void back() const;
  void setWindow(Window* window) { window_ = window; }

  /// Whether the engine file already has the rights: owner root, group admin
  /// and the setuid bit on macOS; the TUN capabilities on Linux.
  bool checkIsAdmin() const;
  /// `none` when the rights are there; else asks for them: `success` or `error`.
  enums::AuthorizeCode authorizeCore() const;

  // The same on a worker of `pool` (the global pool when none), so that the
  // commands, and the administrator's prompt above all, never block the event
  // loop. Each hands back one result; the System must outlive it.
  QFuture<int> versionAsync(QThreadPool* pool = nullptr) const;
  QFuture<bool> checkIsAdminAsync(QThreadPool* pool = nullptr) const;
  /// While one step runs, a second request shares its result instead of asking again.
  QFuture<enums::AuthorizeCode> authorizeCoreAsync(QThreadPool* pool = nullptr) const;

 private:
  CommandRunner& runner_;
  PlatformPrograms programs_;
  std::string corePath_;
  AdminForm form_;
  Window* window_;
  mutable std::mutex authorizing_mu_;
  mutable QFuture<enums::AuthorizeCode> authorizing_;
};

/// The process-wide system door over the engine path of the app's paths.
System& systemInfo();

}  // namespace app::common
