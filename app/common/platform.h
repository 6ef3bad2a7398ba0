#pragma once

// The desktop services that the app's core calls: the window, the tray,
// launch at login, the system proxy and DNS settings, and the save dialog.
// The desktop integration implements them; tests use the fakes of
// platform_fake.h.

#include <QByteArray>
#include <QFuture>

#include <optional>
#include <string>
#include <vector>

#include "app/common/lock.h"
#include "app/models/config.h"
#include "app/models/selector.h"

namespace app::common {

class Render;

/// What the start-up's window preparation sets.
struct WindowOptions {
  double width = 0;
  double height = 0;
  double minWidth = 380;
  double minHeight = 400;
  bool titleBarHidden = false;  // the window buttons stay visible
  bool preventClose = true;     // switched on once the window is ready

  bool operator==(const WindowOptions&) const = default;
};

/// The stored size, the minimum 380 x 400, and a hidden title bar above version 10.
WindowOptions windowOptions(const models::WindowProps& props, int version);

/// The part of the screen a window can take (without the desktop's panels),
/// in logical pixels, at its place on the desktop.
struct ScreenArea {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
};

/// The stored window record within what the machine can show: a size that is
/// no finite positive number takes the default (800 x 600), one wider or
/// higher than `available` is cut to it, one below the minimum window size is
/// raised to it; a position that is no finite number is none. Unchanged when
/// nothing is out of range.
models::WindowProps boundedWindowProps(const models::WindowProps& props, const std::optional<ScreenArea>& available);

/// The app's window. Rendering pauses while it is hidden when a render pause is given.
class Window {
 public:
  explicit Window(Render* render = nullptr) : render_(render) {}
  virtual ~Window() = default;

  /// The start-up's window step, after the lock attempt: when the lock was not
  /// granted it ends the process (0 when another copy runs, 1 after logging any
  /// other failure) and returns false; else prepares the window, at the stored
  /// size within the available area (`boundedWindowProps`), and returns true.
  bool init(int version, const models::WindowProps& props, const LockAttempt& lock);
  /// Resumes rendering, shows and focuses the window and shows it in the task bar.
  void show();
  /// Pauses rendering, hides the window and removes it from the task bar.
  void hide();
  /// The window's visibility, none when unknown; logged as "window visible check: ".
  std::optional<bool> isVisible() const;
  /// Ends the process with status 0.
  void close() { exitProcess(0); }
  /// The part of the screen the window opens on; none when unknown.
  virtual std::optional<ScreenArea> availableArea() const { return std::nullopt; }

 protected:
  virtual void prepare(const WindowOptions& options) = 0;
  virtual void showWindow() = 0;
  virtual void hideWindow() = 0;
  virtual std::optional<bool> visible() const = 0;
  virtual void exitProcess(int status) = 0;

 private:
  Render* render_;
};

/// What the window reports: a move or a resize once it has ended, the
/// minimise, restore and focus changes, and a close request (which never
/// closes the window by itself).
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  virtual void moved(double top, double left) = 0;
  virtual void resized(double width, double height) = 0;
  virtual void minimized() = 0;
  virtual void restored() = 0;
  virtual void focused() = 0;
  virtual void closeRequested() = 0;
};

/// One entry of the tray menu.
struct TrayMenuItem {
  enum class Action { show, tun, systemProxy, autoLaunch, copyEnvVar, exit, separator };
  Action action = Action::separator;
  bool checkable = false;
  bool checked = false;
  std::string text;  // the fixed texts "TUN" and "System proxy"; others are localised by their action

  bool operator==(const TrayMenuItem&) const = default;
};

/// The tray menu of a state: show; while the proxy runs the "TUN" and "System
/// proxy" check items and a separator; launch at login, copy of the proxy
/// environment, a separator and exit.
std::vector<TrayMenuItem> trayMenu(const models::TrayState& state);

class Tray {
 public:
  virtual ~Tray() = default;
  /// Sets the icon for the state's brightness and rebuilds the menu (`trayMenu`).
  virtual void update(const models::TrayState& state) = 0;
};

/// Launch at login of the app's own executable.
class AutoLaunch {
 public:
  virtual ~AutoLaunch() = default;
  /// Enables or disables launch at login, only when it differs from the
  /// current state; false when the change could not be made.
  bool updateStatus(bool wanted) { return isEnabled() == wanted || setEnabled(wanted); }
  virtual bool isEnabled() const = 0;
  /// False when the platform's service refused the change.
  virtual bool setEnabled(bool enabled) = 0;
};

/// The operating system's proxy settings.
class Proxy {
 public:
  virtual ~Proxy() = default;
  /// Turns automatic configuration and the web, secure-web and SOCKS proxies off
  /// and empties the bypass list of every network service; false when a step fails.
  virtual QFuture<bool> stopProxy() = 0;
};

/// The DNS servers of the default network service.
class MacOS {
 public:
  virtual ~MacOS() = default;
  /// Without `restore`, saves the current list and adds the fixed public resolver
  /// unless it is there; with it, puts the saved list back (nothing when none was saved).
  virtual QFuture<void> updateDns(bool restore) = 0;
};

class Picker {
 public:
  virtual ~Picker() = default;
  /// Asks where to save `fileName` (from the downloads directory), writes `bytes`
  /// there with missing folders made, and gives the path; none when cancelled.
  virtual QFuture<std::optional<std::string>> saveFile(const std::string& fileName, const QByteArray& bytes) = 0;
};

}  // namespace app::common
