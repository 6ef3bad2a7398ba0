#pragma once

// The desktop facilities of the process in the native forms of the
// operating system the app was built for: launch at login, the save dialog,
// the window's events and the host's window-extension calls, and the
// connectivity that the engine's connections and the network check follow.

#include <QByteArray>
#include <QFuture>

#include <string>

namespace app::common {
class AutoLaunch;
class Picker;
}
namespace app::controller {
class AppController;
struct ControllerHooks;
}
namespace app::providers {
class AppProviders;
}
namespace app::views {
class QuickWindow;
}

namespace app {

/// The name of the app's launch-at-login entry.
inline constexpr const char* kAutoLaunchName = "Veskora";

/// Launch at login of this executable (its resolved path).
common::AutoLaunch& nativeAutoLaunch();
/// The save dialog, opening in the downloads directory.
common::Picker& nativePicker();

/// The controller's launch-at-login and save-file hooks over the native forms.
void installDesktopHooks(controller::ControllerHooks& hooks);

/// Made once, after the root view: the window's events and the host's calls
/// reach the window manager, the title strip follows `version` and the
/// layout, and connectivity changes reach the controller.
void installDesktop(controller::AppController& controller, providers::AppProviders& providers,
                    views::QuickWindow& window, int version);

}  // namespace app
