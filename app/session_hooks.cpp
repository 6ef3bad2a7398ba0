/*
 * Carries out the session steps of the account pages by passing them to the app controller, the
 * stored configuration and the chat module. The three objects are held by reference and must
 * outlive the hooks.
 */
#include "app/session_hooks.h"

#include <QDesktopServices>

#include <exception>

#include "app/chat/chat_services.h"
#include "app/common/path.h"
#include "app/common/print.h"
#include "app/common/scheduler.h"
#include "app/controller/app_controller.h"
#include "app/pages/account_services.h"
#include "app/providers/providers.h"
#include "app/state/global_state.h"

namespace app {

ControllerSessionHooks::ControllerSessionHooks(controller::AppController& controller,
                                               providers::AppProviders& providers, state::GlobalState& global)
    : controller_(controller), providers_(providers), global_(global) {
  chat::registerChat();
}

void ControllerSessionHooks::updateTray() { (void)controller_.updateTray(); }

void ControllerSessionHooks::showDashboard() { controller_.toPage(enums::PageLabel::dashboard); }

bool ControllerSessionHooks::hasProfile(const std::string& id) const {
  for (const models::Profile& p : providers_.config.profiles.value())
    if (p.id == id) return true;
  return false;
}

// Turns the outcome into text: empty for success, otherwise the error message. The typed handler
// comes first to keep that message, and the second catches what is not a std::exception, so
// callers need not handle a failed future.
QFuture<std::string> ControllerSessionHooks::deleteProfile(const std::string& id) {
  return controller_.deleteProfile(id)
      .then([] { return std::string(); })
      .onFailed([](const std::exception& e) { return std::string(e.what()); })
      .onFailed([] { return std::string("unknown error"); });
}

// The services are gathered anew at each call and installed before the page opens. Without a home
// path, storageDir keeps its default.
void ControllerSessionHooks::openChat(const pages::ChatTarget& target) {
  chat::ChatServices s;
  s.navigator = pages::pageServices().navigator;
  s.scheduler = &common::appScheduler();
  s.dialogs = global_.services().dialogs;
  s.config = &chat::appConfigSource();
  s.openExternal = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  s.log = [](const std::string& line) { common::commonPrint().log(line); };
  s.settings = chat::ChatSettings::fromEnvironment();
  if (auto home = common::appPath().homeDirPath()) s.storageDir = QString::fromStdString(*home + "/webchat");
  chat::installChatServices(std::move(s));
  chat::openChat(target);
}

}  // namespace app
