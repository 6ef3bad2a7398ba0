#pragma once

// The proxies views, the mode and switch cards, the tray and the hot keys
// bound to the app controller: each acts through the controller's
// operations and the settings' notifiers.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/hotkeys/hot_keys.h"
#include "app/proxies/proxies_kit.h"
#include "app/switches/switch_cards.h"
#include "app/tray/tray.h"

namespace app::common {
class Tray;
class Window;
}  // namespace app::common
namespace app::controller {
class AppController;
}
namespace app::providers {
class AppProviders;
}
namespace app::state {
class GlobalState;
}

namespace app {

/// A tap or a test in the proxies views, through the controller.
class ControllerProxyActions final : public proxies::ProxyActions {
 public:
  ControllerProxyActions(controller::AppController& controller, providers::AppProviders& providers,
                         state::GlobalState& global)
      : controller_(controller), providers_(providers), global_(global) {}

  std::optional<std::string> savedChoice(const std::string& group) const override;
  void updateCurrentSelectedMap(const std::string& group, const std::string& name) override;
  void changeProxyDebounce(const std::string& group, const std::string& name) override;
  void showNotifier(const std::string& text) override;
  QFuture<void> delayTest(const std::vector<std::string>& names, const std::optional<std::string>& testUrl) override;

 private:
  controller::AppController& controller_;
  providers::AppProviders& providers_;
  state::GlobalState& global_;
};

/// The mode through the controller; the switches store their settings, whose listeners apply them.
class ControllerSwitchActions final : public switches::SwitchActions {
 public:
  ControllerSwitchActions(controller::AppController& controller, providers::AppProviders& providers)
      : controller_(controller), providers_(providers) {}

  void changeMode(enums::Mode mode) override;
  void setTunEnable(bool on) override;
  void setSystemProxy(bool on) override;
  void setVpnEnable(bool on) override;

 private:
  controller::AppController& controller_;
  providers::AppProviders& providers_;
};

/// The tray menu's actions on `controller` and `window`.
tray::TrayHandlers trayHandlers(controller::AppController& controller, common::Window& window);
/// The hot keys' actions on `controller`.
hotkeys::HotKeyHandlers hotKeyHandlers(controller::AppController& controller);
/// The process's global hot-key backend (X11 grabs, or unsupported).
hotkeys::HotKeyBackend& hotKeyBackend();
/// The hot-key recorder's hook: the process's system-wide shortcuts are
/// released while `recording` is true (nothing before `wireNodes` made them).
void holdHotKeys(bool recording);
/// Logs each failed registration of `keys` and shows it as a toast; that hot
/// keys cannot work here at all is left to the hot-key screen's note.
void reportHotKeyErrors(hotkeys::HotKeyManager& keys, hotkeys::HotKeyBackend& backend, state::GlobalState& global);

/// The controller's tray hook; the icon itself is made by `wireNodes` (none
/// without a widget application), as its items act on the controller.
common::Tray* nodeTray();
/// The tray icon the hook shows, none before `wireNodes` (or without a widget application).
const tray::SystemTray* nodeTrayIcon();

/// Ends the tray icon, the hot keys and their backend: at the app's end,
/// while the application object (whose widgets and X connection they use)
/// still stands.
void endNodes();

/// Binds the proxies views, the switch cards (kept in step with the
/// settings), the tray icon and the hot keys (registered from the settings'
/// list) to `controller`, for as long as it lives; a later call binds them
/// to its own controller.
void wireNodes(controller::AppController& controller, providers::AppProviders& providers, state::GlobalState& global,
               common::Window& window);

}  // namespace app
