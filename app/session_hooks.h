#pragma once

// The account pages' steps around a session, taken by the app controller:
// the tray menu, the dashboard page and the removal of profiles.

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
  ControllerSessionHooks(controller::AppController& controller, providers::AppProviders& providers,
                         state::GlobalState& global)
      : controller_(controller), providers_(providers), global_(global) {}

  void updateTray() override;
  void showDashboard() override;
  bool hasProfile(const std::string& id) const override;
  QFuture<std::string> deleteProfile(const std::string& id) override;
  /// No chat page yet: a notice says so.
  void openChat(const pages::ChatTarget& target) override;

 private:
  controller::AppController& controller_;
  providers::AppProviders& providers_;
  state::GlobalState& global_;
};

}  // namespace app
