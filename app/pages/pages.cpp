#include "app/pages/pages.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngine>

#include "app/api/panel_client.h"
#include "app/common/base/secret_store.h"
#include "app/common/preferences.h"
#include "app/common/print.h"
#include "app/common/scheduler.h"
#include "app/pages/account_forms.h"
#include "app/pages/account_services.h"
#include "app/pages/login_layout.h"
#include "app/pages/login_page_controller.h"
#include "app/pages/panel_account_api.h"
#include "app/providers/providers.h"
#include "app/widgets/widget_kit.h"

namespace app::pages {

namespace {

/// No remote configuration yet: every run ends with "CONFIG_ERROR".
class NoDiscovery final : public HostDiscovery {
 public:
  QFuture<bool> checkAvailability() override {
    code_ = "CONFIG_ERROR";
    return QtFuture::makeReadyFuture(false);
  }
  std::optional<std::string> errorCode() const override { return code_; }
  std::string apiBaseUrl() const override { return {}; }
  std::optional<std::string> chatValue() const override { return std::nullopt; }

 private:
  std::optional<std::string> code_;
};

/// The app's steps on the app's providers; the tray and the chat pages come
/// with their own subsystems.
class AppHooks final : public SessionHooks {
 public:
  explicit AppHooks(std::function<void(const QString&)> notify) : notify_(std::move(notify)) {}
  void updateTray() override {}
  void showDashboard() override {
    providers::appProviders().app.currentPageLabel.setValue(enums::PageLabel::dashboard);
  }
  bool hasProfile(const std::string& id) const override {
    for (const auto& p : providers::appProviders().config.profiles.value())
      if (p.id == id) return true;
    return false;
  }
  QFuture<std::string> deleteProfile(const std::string& id) override {
    providers::appProviders().config.profiles.deleteProfileById(id);
    return QtFuture::makeReadyFuture(std::string());
  }
  void openChat(const ChatTarget&) override { notify_(QStringLiteral("The online chat is not available yet")); }

 private:
  std::function<void(const QString&)> notify_;
};

}  // namespace

void registerPages(QQmlEngine& engine) {
  widgets::registerWidgets(engine);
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

void useAppServices(common::Navigator& navigator, std::function<void(const QString&)> notify) {
  static auto* client = new api::PanelClient;
  static PanelAccountApi api{*client};
  static NoDiscovery discovery;
  static AppHooks hooks{notify};
  PageServices s;
  s.api = &api;
  s.discovery = &discovery;
  s.hooks = &hooks;
  s.preferences = &common::preferences();
  s.navigator = &navigator;
  s.scheduler = &common::appScheduler();
  s.notify = std::move(notify);
  s.clipboardText = []() -> std::optional<QString> {
    const QString text = QGuiApplication::clipboard()->text();
    if (text.isNull()) return std::nullopt;
    return text;
  };
  installPageServices(std::move(s));
}

}  // namespace app::pages
