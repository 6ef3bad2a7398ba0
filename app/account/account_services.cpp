/*
 * Keeps one AccountServices value for the whole process and hands out references to it.
 * useAppAccountServices builds a value from the app's singletons plus the caller's navigator and
 * notify, then stores it through installAccountServices. Since accountServices returns the stored
 * object itself, a reference taken earlier sees whatever is installed later.
 */
#include "app/account/account_services.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>

#include "app/api/config_service.h"
#include "app/api/services.h"
#include "app/common/preferences.h"
#include "app/pages/account_services.h"

namespace app::account {

namespace {
AccountServices& installed() {
  static AccountServices s;
  return s;
}
}  // namespace

void installAccountServices(AccountServices services) { installed() = std::move(services); }

const AccountServices& accountServices() { return installed(); }

void useAppAccountServices(common::Navigator& navigator, std::function<void(const QString&)> notify) {
  AccountServices s;
  s.panel = &api::apiService();
  // The pointer is read once, here, so page services installed after this call do not reach the
  // account services.
  s.hooks = pages::pageServices().hooks;
  s.preferences = &common::preferences();
  s.navigator = &navigator;
  s.remoteConfig = [] { return api::configService().remoteConfig(); };
  s.watchRemoteConfig = [](QObject* context, std::function<void()> fn) {
    QObject::connect(&api::configService(), &api::ConfigService::remoteConfigChanged, context, std::move(fn));
  };
  s.notify = std::move(notify);
  s.setClipboard = [](const QString& text) { QGuiApplication::clipboard()->setText(text); };
  s.openUrl = [](const QUrl& url) { (void)QDesktopServices::openUrl(url); };
  s.now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  };
  installAccountServices(std::move(s));
}

}  // namespace app::account
