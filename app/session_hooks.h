#pragma once

// The account pages' steps around a session, taken by the app controller:
// the tray menu, the dashboard page, the removal of profiles and the
// customer-service chat pages.

#include "app/pages/account_services.h"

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

class ControllerSessionHooks final : public pages::SessionHooks {
 public:
  /// Registers the chat pages' types.
  ControllerSessionHooks(controller::AppController& controller, providers::AppProviders& providers,
                         state::GlobalState& global);

  void updateTray() override;
  void showDashboard() override;
  bool hasProfile(const std::string& id) const override;
  QFuture<std::string> deleteProfile(const std::string& id) override;
  /// Pushes the chat page on the pages' navigator, with the app's timers,
  /// dialogs, link launcher and configuration.
  void openChat(const pages::ChatTarget& target) override;

 private:
  controller::AppController& controller_;
  providers::AppProviders& providers_;
  state::GlobalState& global_;
};

}  // namespace app
