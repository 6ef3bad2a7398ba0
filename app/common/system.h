#pragma once

// The app's door to the operating system: its version, ending and hiding the
// app, and the administrator step that lets the engine open a TUN device.

#include <string>
#include <vector>

#include "app/common/command_runner.h"
#include "app/enum/enum.h"

namespace app::common {

/// The window calls that `System` makes (the desktop integration implements it).
class AppWindow {
 public:
  virtual ~AppWindow() = default;
  /// Ends the process with status 0.
  virtual void close() = 0;
  /// Hides the window and removes it from the task bar.
  virtual void hide() = 0;
};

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
         AppWindow* window = nullptr)
      : runner_(runner), programs_(std::move(programs)), corePath_(std::move(corePath)), form_(form), window_(window) {}

  /// The operating system's major version: macOS's from the Darwin release, else the kernel's; 0 when unknown.
  int version() const;
  void exit() const;
  void back() const;
  void setWindow(AppWindow* window) { window_ = window; }

  /// Whether the engine file already has the rights: owner root, group admin
  /// and the setuid bit on macOS; the TUN capabilities on Linux.
  bool checkIsAdmin() const;
  /// `none` when the rights are there; else asks for them: `success` or `error`.
  enums::AuthorizeCode authorizeCore() const;

 private:
  CommandRunner& runner_;
  PlatformPrograms programs_;
  std::string corePath_;
  AdminForm form_;
  AppWindow* window_;
};

/// The process-wide system door over the engine path of the app's paths.
System& systemInfo();

}  // namespace app::common
