#pragma once

// The home frame's logic over the real app: the subscription check over the
// panel client and the controller, the start button over the app state, the
// window events, and the managers that keep the system proxy and DNS in line
// with the derived state.

#include <QFuture>

#include <chrono>
#include <memory>

#include "app/controller/app_controller.h"
#include "app/home/start_button.h"
#include "app/home/subscription_check.h"
#include "app/proxy/managers.h"

namespace app::api {
class PanelClient;
}
namespace app::profiles {
class ProfileFiles;
}

namespace app {

/// Ready once the engine is initialised (the app state's `init`): until then
/// the engine does not know the app's home and refuses to validate a profile
/// file in it. Ready anyway after `limit`, so the step behind it fails with
/// the engine's own error instead of waiting for good.
QFuture<void> afterEngineInit(providers::AppProviders& providers, QObject* context,
                              std::chrono::milliseconds limit = std::chrono::seconds(60));

/// A new profile downloaded through `files`, stored, made current and applied
/// quietly: the node sheet's import. `beforeStore` runs once the download is
/// in; it throws to store nothing (the account it was for went meanwhile).
QFuture<void> importProfile(controller::AppController& controller, providers::AppProviders& providers,
                            profiles::ProfileFiles& files, const models::Profile& profile,
                            std::function<void()> beforeStore);

/// What the subscription check reaches: the account through `panel`, the
/// profiles and the delay test through `controller`, new profiles' files
/// through `files`.
home::SubscriptionCheckHost subscriptionCheckHost(controller::AppController& controller, state::GlobalState& global,
                                                  providers::AppProviders& providers, api::PanelClient& panel,
                                                  profiles::ProfileFiles& files);

/// The program of the system proxy: the absolute path in QUARN_NETWORKSETUP
/// when set, else the system's own.
proxy::SystemPrograms systemPrograms();
/// The programs of the DNS part: the absolute paths in QUARN_ROUTE and
/// QUARN_NETWORKSETUP when set, else "route" and "networksetup" by name.
proxy::DnsPrograms dnsPrograms();

/// The system proxy and DNS, made once over the derived state.
class SystemSettings {
 public:
  /// Also registers the restores as exit steps without the event loop.
  explicit SystemSettings(providers::AppProviders& providers);
  ~SystemSettings();
  proxy::ProxyManager& proxy() { return *proxyManager_; }
  proxy::DnsManager& dns() { return *dnsManager_; }

 private:
  std::unique_ptr<proxy::ProxyPlatform> proxy_;
  std::unique_ptr<proxy::SystemDns> dns_;
  std::unique_ptr<proxy::ProxyManager> proxyManager_;
  std::unique_ptr<proxy::DnsManager> dnsManager_;
};
SystemSettings& systemSettings(providers::AppProviders& providers);
/// Ends the managers at the app's end, once their commands are cut short
/// (`common::commandRunner().cancelAll()`): their workers are joined then.
void endSystemSettings();

/// The controller's exit steps over the system settings.
void installSystemSettingsHooks(controller::ControllerHooks& hooks, state::GlobalState& global,
                                providers::AppProviders& providers);

/// The home frame's objects, made once and handed to QML.
struct HomeServices {
  home::SubscriptionCheck* subscriptionCheck = nullptr;
  home::StartButtonModel* startButton = nullptr;
};
HomeServices& installHome(controller::AppController& controller, state::GlobalState& global,
                          providers::AppProviders& providers);

}  // namespace app
