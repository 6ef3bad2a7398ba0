/*
 * Builds the controllers behind the tools page and its settings screens, and publishes them to
 * QML. Each controller gets the notifiers of the settings it deals with, plus callbacks that lead
 * to the app controller, the global dialogs or the API and HTTP services, so the screens need not
 * know those directly. Building happens once per process and yields a struct of plain pointers; a
 * second step puts these pointers into an engine's root context under fixed names. The first step
 * must therefore come before the second, and the app controller, as parent of the objects, must
 * outlive their use by the views.
 */
#include "app/tools_setup.h"

#include <QQmlContext>
#include <QQmlEngine>

#include "app/controller/app_controller.h"
#include "app/node_wiring.h"
#include "app/providers/providers.h"
#include "app/l10n/app_localizations.h"
#include "app/state/global_state.h"
#include "app/api/services.h"
#include "app/core/bridge.h"
#include "app/http/request.h"
#include "app/views/about/about_controller.h"
#include "app/views/application_setting/application_setting_controller.h"
#include "app/views/config/dns_controller.h"
#include "app/views/config/general_controller.h"
#include "app/views/config/network_controller.h"
#include "app/views/developer/developer_controller.h"
#include "app/views/hotkey/hotkey_controller.h"
#include "app/views/logs/logs_controller.h"
#include "app/views/resources/resources_controller.h"
#include "app/views/theme/theme_controller.h"
#include "app/views/tools/tools_controller.h"

namespace app {

// The arguments count only on the first call: a later call with another controller still returns
// the objects built for the first. The hooks keep references to `global` and `controller`, so both
// must live as long as a screen can call them.
ToolsServices& installTools(controller::AppController& controller, state::GlobalState& global,
                            providers::AppProviders& providers) {
  // A static local set by a lambda run on the spot, so all the setup happens in its one
  // initialization.
  static ToolsServices services = [&] {
    ToolsServices s;
    s.tools = new views::tools::ToolsController(providers.config.appSetting, providers.state.moreToolsSelectorState,
                                                &controller);
    views::theme::ThemeHooks theme;
    // Hands the dialog's answer back to the theme screen, whereas `notify` below only shows a text
    // and returns nothing.
    theme.confirm = [&global](const QString& message) { return global.showMessage(message.toStdString()); };
    theme.notify = [&global](const QString& text) { global.showNotifier(text.toStdString()); };
    s.theme = new views::theme::ThemeController(providers.config.themeSetting, std::move(theme), &controller);
    views::hotkey::HotKeyHooks keys;
    keys.updateOrAdd = [&controller](const models::HotKeyAction& a) { controller.updateOrAddHotKeyAction(a); };
    // A tip needs no answer, so the result of the dialog is dropped.
    keys.showTip = [&global](const QString& message) { (void)global.showMessage(message.toStdString()); };
    keys.unsupportedReason = [] { return hotKeyBackend().unsupportedReason(); };
    // Told when recording starts and ends, so that global grabs need not swallow a bound
    // combination typed into the recorder.
    keys.recording = holdHotKeys;
    s.hotKeys = new views::hotkey::HotKeyController(providers.config.hotKeyActions, std::move(keys), &controller);
    s.application = new views::application_setting::ApplicationSettingController(providers.config.appSetting, &controller);
    // The ports dialog asks under the title "tip", the page resets under "Reset".
    const auto confirmTip = [&global] { return global.showMessage(l10n::appLocalizations().resetTip().toStdString()); };
    // Looks the texts up when asked, not at setup, so the dialog uses the localization loaded at
    // that moment.
    const auto confirmReset = [&global] {
      return global.showMessage(l10n::appLocalizations().resetTip().toStdString(),
                                l10n::appLocalizations().reset().toStdString());
    };
    s.general = new views::config::GeneralController(
        {providers.config.patchKorvoConfig, providers.config.appSetting, providers.config.networkSetting}, confirmTip,
        &controller);
    s.network = new views::config::NetworkController(
        {providers.config.patchKorvoConfig, providers.config.networkSetting, providers.config.vpnSetting}, confirmReset,
        &controller);
    s.dns = new views::config::DnsController(providers.config.patchKorvoConfig, providers.config.overrideDns,
                                             confirmReset, &controller);
    // The services must hold a scheduler by the first call, as it is dereferenced here; the logs
    // and about pages share it.
    common::Scheduler& clock = *global.services().scheduler;
    s.resources = new views::resources::ResourcesPages(
        providers.config.patchKorvoConfig,
        views::resources::appResourcesHooks(core::coreService(), controller, global), &controller);
    s.logs = new views::logs::LogsPages(providers.app.logs, clock, views::logs::appLogsHooks(controller, global),
                                        &controller);
    // The token is cleared only when the page invokes this hook; building the page does not touch
    // the API service.
    s.developer = new views::developer::DeveloperPages(providers.config.appSetting, providers.config.patchKorvoConfig,
                                                       providers.app.logs,
                                                       views::developer::appDeveloperHooks(
                                                           controller, global, [] { api::apiService().clearSavedToken(); }),
                                                       &controller);
    s.about = new views::about::AboutPages(
        providers.config.appSetting, clock, global.services().appVersion,
        views::about::appAboutHooks(controller, global, [] { return http::request().checkForUpdate(); }), &controller);
    return s;
  }();
  return services;
}

// The names are a contract with the QML files, so renaming one here means renaming it there. Set
// them before loading views that use them, or their bindings fail to resolve at first. The context
// takes no ownership of the objects.
void exposeTools(QQmlEngine& engine, const ToolsServices& services) {
  QQmlContext* context = engine.rootContext();
  context->setContextProperty(QStringLiteral("appTools"), services.tools);
  context->setContextProperty(QStringLiteral("appThemeSettings"), services.theme);
  context->setContextProperty(QStringLiteral("appHotKeys"), services.hotKeys);
  context->setContextProperty(QStringLiteral("appApplicationSettings"), services.application);
  context->setContextProperty(QStringLiteral("appGeneralConfig"), services.general);
  context->setContextProperty(QStringLiteral("appNetworkConfig"), services.network);
  context->setContextProperty(QStringLiteral("appDnsConfig"), services.dns);
  context->setContextProperty(QStringLiteral("appResources"), services.resources);
  context->setContextProperty(QStringLiteral("appLogs"), services.logs);
  context->setContextProperty(QStringLiteral("appDeveloper"), services.developer);
  context->setContextProperty(QStringLiteral("appAbout"), services.about);
}

}  // namespace app
