#include "app/node_wiring.h"

#include <QFuture>
#include <QPointer>

#include "app/common/platform.h"
#include "app/common/print.h"
#include "app/controller/app_controller.h"
#include "app/providers/providers.h"
#include "app/state/global_state.h"

namespace app {

std::optional<std::string> ControllerProxyActions::savedChoice(const std::string& group) const {
  const models::StringMap selected = providers_.state.selectedMap.value();
  if (const std::string* name = selected.find(group)) return *name;
  return std::nullopt;
}

void ControllerProxyActions::updateCurrentSelectedMap(const std::string& group, const std::string& name) {
  controller_.updateCurrentSelectedMap(group, name);
}

void ControllerProxyActions::changeProxyDebounce(const std::string& group, const std::string& name) {
  controller_.changeProxyDebounce(group, name);
}

void ControllerProxyActions::showNotifier(const std::string& text) { global_.showNotifier(text); }

QFuture<void> ControllerProxyActions::delayTest(const std::vector<std::string>& names,
                                                const std::optional<std::string>& testUrl) {
  return controller_.delayTest(names, testUrl);
}

void ControllerSwitchActions::changeMode(enums::Mode mode) { controller_.changeMode(mode); }

void ControllerSwitchActions::setTunEnable(bool on) {
  providers_.config.patchKorvoConfig.updateState([on](models::KorvoConfig c) {
    if (c.tun.enable == on) return std::optional<models::KorvoConfig>();
    c.tun.enable = on;
    return std::optional(c);
  });
}

void ControllerSwitchActions::setSystemProxy(bool on) {
  providers_.config.networkSetting.updateState([on](models::NetworkProps n) {
    n.systemProxy = on;
    return n;
  });
}

void ControllerSwitchActions::setVpnEnable(bool on) {
  providers_.config.vpnSetting.updateState([on](models::VpnProps v) {
    v.enable = on;
    return v;
  });
}

tray::TrayHandlers trayHandlers(controller::AppController& controller, common::Window& window) {
  tray::TrayHandlers h;
  h.show = [&window] { window.show(); };
  h.updateTun = [&controller] { controller.updateTun(); };
  h.updateSystemProxy = [&controller] { controller.updateSystemProxy(); };
  h.updateAutoLaunch = [&controller] { controller.updateAutoLaunch(); };
  h.exit = [&controller] { (void)controller.handleExit(); };
  return h;
}

hotkeys::HotKeyHandlers hotKeyHandlers(controller::AppController& controller) {
  hotkeys::HotKeyHandlers h;
  h.updateStart = [&controller] { controller.updateStart(); };
  h.updateVisible = [&controller] { (void)controller.updateVisible(); };
  h.updateMode = [&controller] { controller.updateMode(); };
  h.updateSystemProxy = [&controller] { controller.updateSystemProxy(); };
  h.updateTun = [&controller] { controller.updateTun(); };
  return h;
}

namespace {

// The tray hook handed to the controller before the tray icon can exist (its
// items act on the controller): the icon is attached by `wireNodes`.
class TraySlot final : public common::Tray {
 public:
  void attach(std::unique_ptr<tray::SystemTray> icon) {
    icon_ = std::move(icon);
    if (icon_ && last_) icon_->update(*last_);
  }
  void update(const models::TrayState& state) override {
    last_ = state;
    if (icon_) icon_->update(state);
  }

 private:
  std::unique_ptr<tray::SystemTray> icon_;
  std::optional<models::TrayState> last_;
};

TraySlot& traySlot() {
  static TraySlot slot;
  return slot;
}

}  // namespace

common::Tray* nodeTray() { return &traySlot(); }

hotkeys::HotKeyBackend& hotKeyBackend() {
  static std::unique_ptr<hotkeys::HotKeyBackend> backend = hotkeys::makeX11Backend();
  return *backend;
}

namespace {
QPointer<hotkeys::HotKeyManager>& appHotKeys() {
  static QPointer<hotkeys::HotKeyManager> keys;
  return keys;
}
}  // namespace

void holdHotKeys(bool recording) {
  hotkeys::HotKeyManager* keys = appHotKeys();
  if (!keys) return;
  if (recording) keys->suspend();
  else keys->resume();
}

void reportHotKeyErrors(hotkeys::HotKeyManager& keys, hotkeys::HotKeyBackend& backend, state::GlobalState& global) {
  QObject::connect(&keys, &hotkeys::HotKeyManager::errorChanged, &keys, [&backend, &global](const QString& error) {
    if (error.isEmpty()) return;
    common::commonPrint().log("hot keys: " + error.toStdString());
    if (backend.unsupportedReason().isEmpty()) global.showNotifier(error.toStdString());
  });
}

void wireNodes(controller::AppController& controller, providers::AppProviders& providers, state::GlobalState& global,
               common::Window& window) {
  traySlot().attach(tray::SystemTray::create(trayHandlers(controller, window)));

  static ControllerProxyActions proxyActions(controller, providers, global);
  proxies::proxiesKit().setActions(&proxyActions);

  static ControllerSwitchActions switchActions(controller, providers);
  switches::SwitchCards& cards = switches::switchCards();
  cards.setActions(&switchActions);
  auto syncCards = [&providers, &cards] {
    const models::KorvoConfig& korvo = providers.config.patchKorvoConfig.value();
    cards.setState(korvo.mode, korvo.tun.enable, providers.config.networkSetting.value().systemProxy,
                   providers.config.vpnSetting.value().enable);
  };
  syncCards();
  for (common::StateNode* node : std::initializer_list<common::StateNode*>{
           &providers.config.patchKorvoConfig, &providers.config.networkSetting, &providers.config.vpnSetting}) {
    QObject::connect(node, &common::StateNode::changed, &cards, syncCards);
  }

  auto* keys = new hotkeys::HotKeyManager(hotKeyBackend(), hotKeyHandlers(controller), &controller);
  appHotKeys() = keys;
  reportHotKeyErrors(*keys, hotKeyBackend(), global);
  auto deliver = [keys, &providers] { keys->deliver(providers.config.hotKeyActions.value()); };
  QObject::connect(&providers.config.hotKeyActions, &common::StateNode::changed, keys, deliver);
  deliver();
}

}  // namespace app
