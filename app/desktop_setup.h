#pragma once

// The desktop facilities of the process in the native forms of the
// operating system the app was built for: launch at login, the save dialog,
// the window's events and the host's window-extension calls, and the
// connectivity that the engine's connections and the network check follow.

#include <QByteArray>
#include <QFuture>

#include <functional>
#include <string>
#include <vector>

#include "app/common/connectivity.h"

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
struct ConnectivityEffects;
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

/// What the connectivity source's lists set off: the first, the state at the
/// start, only reads the local address; each later one is a change
/// (`providers::onConnectivityChanged`).
std::function<void(const std::vector<common::ConnectivityKind>&)> connectivityListener(
    providers::ConnectivityEffects effects);

/// Made once, after the root view: the window's events and the host's calls
/// reach the window manager, the title strip follows `version` and the
/// layout, and connectivity changes reach the controller.
void installDesktop(controller::AppController& controller, providers::AppProviders& providers,
                    views::QuickWindow& window, int version);

}  // namespace app
