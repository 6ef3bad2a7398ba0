/*
 * Connects the account pages to the app: it registers their QML types and fills a PageServices
 * with app-wide objects. The session hooks are parked in a static pointer by useSessionHooks and
 * read when useAppServices runs, so they must be set first; a later change does not reach services
 * already installed.
 */
#include "app/pages/pages.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngine>

#include "app/api/services.h"
#include "app/common/base/secret_store.h"
#include "app/common/preferences.h"
#include "app/common/print.h"
#include "app/common/scheduler.h"
#include "app/pages/account_forms.h"
#include "app/pages/account_services.h"
#include "app/pages/config_discovery.h"
#include "app/pages/login_layout.h"
#include "app/pages/login_page_controller.h"
#include "app/pages/panel_account_api.h"
#include "app/widgets/widget_kit.h"

namespace app::pages {

namespace {

SessionHooks*& installedHooks() {
  static SessionHooks* hooks = nullptr;
  return hooks;
}

}  // namespace

void registerPages(QQmlEngine& engine) {
  widgets::registerWidgets(engine);
  // QML type registration is process-wide, so the static runs it once, while the widgets above are
  // registered for each engine passed in.
  static const bool once = [] {
    qmlRegisterType<LoginPageController>("Quarn.Account", 1, 0, "LoginPageController");
    qmlRegisterType<RegisterPageController>("Quarn.Account", 1, 0, "RegisterPageController");
    qmlRegisterType<ResetPasswordPageController>("Quarn.Account", 1, 0, "ResetPasswordPageController");
    qmlRegisterType<ChangePasswordPageController>("Quarn.Account", 1, 0, "ChangePasswordPageController");
    qmlRegisterSingletonType<LoginLayout>("Quarn.Account", 1, 0, "LoginLayout",
                                          [](QQmlEngine*, QJSEngine*) -> QObject* { return new LoginLayout; });
    return true;
  }();
  (void)once;
}

void useSessionHooks(SessionHooks* hooks) { installedHooks() = hooks; }

void useAppServices(common::Navigator& navigator, std::function<void(const QString&)> notify) {
  // The services hold plain pointers, so these two are static and outlive the pages. A second call
  // reuses them with the new navigator and notify.
  static PanelAccountApi api{api::apiService()};
  static ConfigDiscovery discovery{api::configService()};
  PageServices s;
  s.api = &api;
  s.discovery = &discovery;
  s.hooks = installedHooks();
  s.preferences = &common::preferences();
  s.navigator = &navigator;
  s.scheduler = &common::appScheduler();
  s.notify = std::move(notify);
  s.clipboardText = []() -> std::optional<QString> {
    const QString text = QGuiApplication::clipboard()->text();
    // A null text becomes no value, whereas an empty but non-null text is passed on.
    if (text.isNull()) return std::nullopt;
    return text;
  };
  installPageServices(std::move(s));
}

}  // namespace app::pages
