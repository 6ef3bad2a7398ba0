/*
 * Builds the process's one app controller and joins it to its surroundings. `platformHooks` fills
 * a table of callbacks for what the controller needs from the platform, storage, network and
 * dialogs; the system settings and desktop installers get the same table before it is moved into
 * the controller. After that, calls run the other way: engine events, log lines and changes of
 * derived state reach back into the controller. The callbacks hold references to the global state,
 * providers and window, so these must outlive the controller, which is not deleted here.
 */
#include "app/controller_setup.h"

#include <QDesktopServices>
#include <QUrl>

#include <stdexcept>

#include "app/api/services.h"
#include "app/common/dialog_service.h"
#include "app/common/function.h"
#include "app/common/path.h"
#include "app/common/platform.h"
#include "app/common/preferences.h"
#include "app/common/print.h"
#include "app/controller/app_controller.h"
#include "app/controller/engine.h"
#include "app/core/bridge.h"
#include "app/core/controller.h"
#include "app/core/event.h"
#include "app/desktop_setup.h"
#include "app/home_setup.h"
#include "app/http/request.h"
#include "app/l10n/app_localizations.h"
#include "app/node_wiring.h"
#include "app/profiles/profile_files.h"
#include "app/providers/providers.h"
#include "app/providers/user_data.h"
#include "app/services.h"
#include "app/state/global_state.h"
#include "app/widgets/snack_bar.h"

namespace app {

namespace {

// Turns a write result into a future: a failed write becomes a future holding a `runtime_error`
// with the error text, so whoever waits on it meets the failure as an exception.
QFuture<void> fromWrite(const common::PreferenceWrite& written) {
  if (written.has_value()) return QtFuture::makeReadyFuture();
  return QtFuture::makeExceptionalFuture(std::make_exception_ptr(std::runtime_error(written.error())));
}

controller::ControllerHooks platformHooks(state::GlobalState& global, common::Window& window) {
  controller::ControllerHooks h;
  h.authorizeCore = [] { return systemInfo().authorizeCoreAsync(); };
  h.profileLastModified = [&global](const std::string& id) -> std::optional<std::int64_t> {
    // The profile is looked up by id at call time, so an id that is no longer in the list gives no
    // date, and no pointer into the list is kept.
    const models::Profile* p = profiles::getProfile(global.config.profiles, id);
    return p ? profiles::profileFiles().profileLastModified(*p) : std::nullopt;
  };
  h.savePreferences = [&global] { return fromWrite(common::preferences().saveConfig(global.config)); };
  h.clearPreferences = [] { return fromWrite(common::preferences().clearPreferences()); };
  // The exit code is dropped: leaving means closing the window.
  h.exitApp = [&window](int) { window.close(); };
  h.openUrl = [](const std::string& url) { return QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
  h.showSnackBar = [](const std::string& text) { widgets::showSnack(QString::fromStdString(text), widgets::SnackTone::plain, 3000); };
  // The update offer as its own dialog: the version and platform in a header
  // band, the release notes below, the cancel and download buttons.
  h.showUpdateDialog = [&global](const std::string& notes, const std::string& platform, const std::string& version) {
    common::DialogService* dialogs = global.services().dialogs;
    // Without a dialog service the offer ends at once with an empty optional, which is neither a
    // yes nor a no.
    if (!dialogs) return QtFuture::makeReadyFuture(std::optional<bool>());
    const auto texts = l10n::AppLocalizations::current();
    common::UpdateDialog d;
    d.title = texts->discoverNewVersion().toStdString();
    d.version = version;
    d.platform = platform;
    d.notes = notes;
    d.cancelText = texts->cancel().toStdString();
    d.downloadText = texts->goDownload().toStdString();
    return dialogs->showUpdate(d);
  };
  h.downloadProfile = [](const models::Profile& p) { return profiles::profileFiles().update(p); };
  h.checkProfileFile = [](const models::Profile& p) { return profiles::profileFiles().checkAndUpdate(p); };
  h.checkForUpdate = [] { return http::request().checkForUpdate(); };
  h.loadSavedToken = [] {
    api::apiService().loadSavedToken();
    return QtFuture::makeReadyFuture();
  };
  h.clearAccount = [] {
    providers::userInfoProvider().clearUserInfo();
    providers::subscribeInfoProvider().clearSubscribeInfo();
  };
  h.disposeHttp = [] {
    http::request().dispose();
    return QtFuture::makeReadyFuture();
  };
  // Hides the window where `exitApp` closes it, so it can be shown again.
  h.back = [&window] {
    window.hide();
    return QtFuture::makeReadyFuture();
  };
  h.brightness = global.services().brightness;
  h.debouncer = &common::debouncer();
  h.window = &window;
  h.tray = nodeTray();
  return h;
}

}  // namespace

controller::AppController& installAppController(state::GlobalState& global, providers::AppProviders& providers,
                                                common::Window& window) {
  // The lambda runs on the first call only, and C++ makes other threads wait for it. Later calls
  // return the same controller and ignore their arguments, so a different window passed then has
  // no effect.
  static controller::AppController* instance = [&] {
    static controller::CoreEngine engine(core::coreController());
    controller::ControllerHooks hooks = platformHooks(global, window);
    // Both installers must run before the hooks are moved into the controller below; a hook set on
    // this table afterwards would not reach it.
    installSystemSettingsHooks(hooks, global, providers);
    installDesktopHooks(hooks);
    auto* c = new controller::AppController(global, providers, engine, common::appScheduler(), std::move(hooks));
    core::CoreEventEffects effects;
    effects.providers = &providers;
    effects.global = &global;
    effects.controller = &core::coreController();
    effects.debouncer = &common::debouncer();
    // An unknown visibility counts as foreground.
    effects.isForeground = [&window] { return window.isVisible().value_or(true); };
    effects.updateGroups = [c] { c->updateGroups(); };
    effects.endRun = [c, &providers] {
      // With `isStart` already false this does nothing, so ending a run that has stopped does not
      // touch the status again.
      if (providers.state.isStart.value()) c->updateStatus(false);
    };
    new core::CoreStateListener(core::coreEventManager(), effects, c);
    // The app's own lines join its log list, on the controller's thread.
    common::commonPrint().setReceiver([c](const models::Log& log) { c->addLog(log); }, c);
    // What the controller follows in the state.
    providers::DerivedState& s = providers.state;
    // `c` is the context object of these connections, so Qt drops them when it is destroyed and
    // none can call into a dead controller.
    QObject::connect(&s.needSetup, &common::StateNode::changed, c, [c] { c->handleChangeProfile(); });
    QObject::connect(&s.updateParams, &common::StateNode::changed, c, [c] { c->updateKorvoConfigDebounce(); });
    QObject::connect(&s.needUpdateGroups, &common::StateNode::changed, c, [c] { c->updateGroupsDebounce(); });
    QObject::connect(&s.configState, &common::StateNode::changed, c, [c] { c->savePreferencesDebounce(); });
    QObject::connect(&s.trayState, &common::StateNode::changed, c, [c] { c->updateTray(); });
    wireNodes(*c, providers, global, window);
    return c;
  }();
  return *instance;
}

}  // namespace app
