#include "app/session_hooks.h"

#include <exception>

#include "app/controller/app_controller.h"
#include "app/providers/providers.h"
#include "app/state/global_state.h"

namespace app {

void ControllerSessionHooks::updateTray() { (void)controller_.updateTray(); }

void ControllerSessionHooks::showDashboard() { controller_.toPage(enums::PageLabel::dashboard); }

bool ControllerSessionHooks::hasProfile(const std::string& id) const {
  for (const models::Profile& p : providers_.config.profiles.value())
    if (p.id == id) return true;
  return false;
}

QFuture<std::string> ControllerSessionHooks::deleteProfile(const std::string& id) {
  return controller_.deleteProfile(id)
      .then([] { return std::string(); })
      .onFailed([](const std::exception& e) { return std::string(e.what()); })
      .onFailed([] { return std::string("unknown error"); });
}

void ControllerSessionHooks::openChat(const pages::ChatTarget&) {
  global_.showNotifier("The online chat is not available yet");
}

}  // namespace app
