/*
 * Connects the controller and the settings nodes with the tray, the proxies views, the switch
 * cards and the hot keys. User actions run through the action classes and handler structs into the
 * controller or the settings, and setting changes come back through syncCards and deliver. The
 * tray slot, the hot key backend and the current hot key manager are function-local statics shared
 * by these functions. nodeTray can be used before wireNodes, which needs a finished controller;
 * endNodes must run while the application object still exists.
 */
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
  // Held in a local so that the pointer from find stays valid until the name is copied out.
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
    // An empty optional stands for no new config when the flag already has the wanted value.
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

// The handlers keep references, so the controller and the window must outlive whatever holds them.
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
// items act on the controller): the icon is attached by `wireNodes`. The hook
// only points at the icon: the icon is owned by the wiring's object, in the
// controller's object tree, and `endNodes` deletes it while the application
// object still stands (its menu and its window are widgets).
class TraySlot final : public common::Tray {
 public:
  void attach(tray::SystemTray* icon) {
    icon_ = icon;
    // Replays the state that arrived before there was an icon. Attaching null keeps last_, so a
    // later icon also starts from the latest state.
    if (icon_ && last_) icon_->update(*last_);
  }
  tray::SystemTray* icon() const { return icon_.data(); }
  void update(const models::TrayState& state) override {
    last_ = state;
    if (icon_) icon_->update(state);
  }

 private:
  // Becomes null by itself when the icon is deleted, after which update only records the state.
  QPointer<tray::SystemTray> icon_;
  std::optional<models::TrayState> last_;
};

TraySlot& traySlot() {
  static TraySlot slot;
  return slot;
}

// The backend is made on first use and ended by `endNodes`, before the
// application object ends with the X connection the backend grabs keys on.
std::unique_ptr<hotkeys::HotKeyBackend>& hotKeyBackendSlot() {
  static std::unique_ptr<hotkeys::HotKeyBackend> backend;
  return backend;
}

// The controller owns the manager. This pointer turns null when the manager is deleted, and
// holdHotKeys then does nothing.
QPointer<hotkeys::HotKeyManager>& appHotKeys() {
  static QPointer<hotkeys::HotKeyManager> keys;
  return keys;
}

}  // namespace

common::Tray* nodeTray() { return &traySlot(); }

hotkeys::HotKeyBackend& hotKeyBackend() {
  std::unique_ptr<hotkeys::HotKeyBackend>& backend = hotKeyBackendSlot();
  // Once endNodes has emptied the slot, another call would make a new backend, so none should
  // follow it.
  if (!backend) backend = hotkeys::makeX11Backend();
  return *backend;
}

const tray::SystemTray* nodeTrayIcon() { return traySlot().icon(); }

void endNodes() {
  // The manager goes before the backend because it was built on a reference to it. Deleting null
  // does nothing, so this also works without an icon or after a second call. Qt takes a deleted
  // child out of its parent, so the controller does not delete it again.
  delete traySlot().icon();
  delete appHotKeys().data();
  hotKeyBackendSlot().reset();
}

void holdHotKeys(bool recording) {
  hotkeys::HotKeyManager* keys = appHotKeys();
  if (!keys) return;
  if (recording) keys->suspend();
  else keys->resume();
}

void reportHotKeyErrors(hotkeys::HotKeyManager& keys, hotkeys::HotKeyBackend& backend, state::GlobalState& global) {
  // With the manager as context the connection ends with it, but the backend and the global state
  // must live as long as it does.
  QObject::connect(&keys, &hotkeys::HotKeyManager::errorChanged, &keys, [&backend, &global](const QString& error) {
    if (error.isEmpty()) return;
    common::commonPrint().log("hot keys: " + error.toStdString());
    // If the backend states why it is unsupported, the error is only logged; the user is notified
    // of other errors.
    if (backend.unsupportedReason().isEmpty()) global.showNotifier(error.toStdString());
  });
}

namespace {

// What the tray, the proxies views and the switch cards act on for one
// controller, living as long as it does: its end unbinds them (they then do
// nothing) unless a later wiring has bound its own.
class NodeBinding final : public QObject {
 public:
  NodeBinding(controller::AppController& controller, providers::AppProviders& providers, state::GlobalState& global,
              common::Window& window)
      : QObject(&controller), proxyActions_(controller, providers, global), switchActions_(controller, providers) {
    // create may give no icon. Then null is attached, and the tray states are still recorded in
    // the slot.
    if (std::unique_ptr<tray::SystemTray> icon = tray::SystemTray::create(trayHandlers(controller, window))) {
      icon_ = icon.release();
      // The parent takes over the ownership that release gave up.
      icon_->setParent(this);
    }
    traySlot().attach(icon_);
    proxies::proxiesKit().setActions(&proxyActions_);
    switches::switchCards().setActions(&switchActions_);
  }
  // When the controller's end deletes this child, its AppController part is already destroyed, so
  // this body must not call the controller. The icon still exists here, as QObject deletes
  // children only after this body.
  ~NodeBinding() override {
    // Each slot is cleared only if it still holds this binding's own object. If wiring A is
    // followed by wiring B, the end of A leaves B's actions in place.
    if (icon_ && traySlot().icon() == icon_) traySlot().attach(nullptr);
    if (proxies::proxiesKit().actions() == &proxyActions_) proxies::proxiesKit().setActions(nullptr);
    if (switches::switchCards().actions() == &switchActions_) switches::switchCards().setActions(nullptr);
  }

 private:
  ControllerProxyActions proxyActions_;
  ControllerSwitchActions switchActions_;
  QPointer<tray::SystemTray> icon_;  // a child of this object
};

}  // namespace

void wireNodes(controller::AppController& controller, providers::AppProviders& providers, state::GlobalState& global,
               common::Window& window) {
  // Owned by the controller through its QObject parent, so it is not deleted here.
  auto* binding = new NodeBinding(controller, providers, global, window);
  switches::SwitchCards& cards = switches::switchCards();
  auto syncCards = [&providers, &cards] {
    const models::KorvoConfig& korvo = providers.config.patchKorvoConfig.value();
    cards.setState(korvo.mode, korvo.tun.enable, providers.config.networkSetting.value().systemProxy,
                   providers.config.vpnSetting.value().enable);
  };
  // The connections below report only later changes, so the cards need the current values once
  // now.
  syncCards();
  for (common::StateNode* node : std::initializer_list<common::StateNode*>{
           &providers.config.patchKorvoConfig, &providers.config.networkSetting, &providers.config.vpnSetting}) {
    // Using the binding as context drops these connections when it ends, so syncCards does not run
    // for a controller that is gone.
    QObject::connect(node, &common::StateNode::changed, binding, syncCards);
  }

  auto* keys = new hotkeys::HotKeyManager(hotKeyBackend(), hotKeyHandlers(controller), &controller);
  appHotKeys() = keys;
  reportHotKeyErrors(*keys, hotKeyBackend(), global);
  // The raw pointer is valid whenever this runs from the signal, because the manager is also the
  // context of that connection.
  auto deliver = [keys, &providers] { keys->deliver(providers.config.hotKeyActions.value()); };
  QObject::connect(&providers.config.hotKeyActions, &common::StateNode::changed, keys, deliver);
  // Comes after reportHotKeyErrors, so that errors raised by the first delivery are reported too.
  deliver();
}

}  // namespace app
