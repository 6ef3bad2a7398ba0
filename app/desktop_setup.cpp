/*
 * Ties the process-wide desktop facilities to the controller and the providers. Function-local
 * statics hold the launch-at-login entry, the save dialog, the window manager and the connectivity
 * objects, so each is built on first use and shared from then on. Window events and connectivity
 * changes run inward through hooks and effects, while provider changes run outward through
 * `changed` signals to the title strip and the window manager. The lambdas hold the controller and
 * the providers by reference, so both must outlive whatever can still call them.
 */
#include "app/desktop_setup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "app/common/file_picker.h"
#include "app/common/function.h"
#include "app/common/path.h"
#include "app/common/print.h"
#include "app/common/render.h"
#include "app/common/scheduler.h"
#include "app/common/utils.h"
#include "app/common/window_ext.h"
#include "app/controller/app_controller.h"
#include "app/core/bridge.h"
#include "app/core/controller.h"
#include "app/home/window_manager.h"
#include "app/platform/linux/autostart.h"
#include "app/platform/linux/interface_connectivity.h"
#include "app/platform/linux/save_dialog.h"
#include "app/platform/linux/termination_signals.h"
#include "app/platform/macos/login_agent.h"
#include "app/providers/connectivity_manager.h"
#include "app/providers/providers.h"
#include "app/views/quick_window.h"
#include "app/views/window_header.h"

namespace app {

namespace {

// Qt gives an empty canonical path when the file cannot be resolved; the path as started is used
// then. Otherwise symbolic links are followed, so the login entry names the real file and not a
// link to it.
std::string executablePath() {
  const QString path = QCoreApplication::applicationFilePath();
  const QString resolved = QFileInfo(path).canonicalFilePath();
  return (resolved.isEmpty() ? path : resolved).toStdString();
}

// The getters read the provider at each call instead of copying a value here, so a setting changed
// later is seen without rebuilding the hooks.
home::WindowHooks windowHooks(controller::AppController& controller, providers::AppProviders& providers) {
  home::WindowHooks h;
  h.windowProps = [&providers] { return providers.config.windowSetting.value(); };
  h.setWindowProps = [&providers](const models::WindowProps& props) { providers.config.windowSetting.setValue(props); };
  h.savePreferencesDebounce = [&controller] { controller.savePreferencesDebounce(); };
  h.pauseRender = [] { common::render().pause(); };
  h.resumeRender = [] { common::render().resume(); };
  h.handleBackOrExit = [&controller] { return controller.handleBackOrExit(); };
  h.handleExit = [&controller] { return controller.handleExit(); };
  h.log = [](const std::string& line) { common::commonPrint().log(line); };
  h.autoLaunch = [&providers] { return providers.config.appSetting.value().autoLaunch; };
  h.updateAutoLaunch = [](bool wanted) { (void)nativeAutoLaunch().updateStatus(wanted); };
  h.debouncer = &common::debouncer();
  return h;
}

}  // namespace

// The constructor arguments are evaluated on the first call only, so the executable path stays
// fixed for the rest of the process. Callers get the common interface on either system and need no
// conditionals of their own.
common::AutoLaunch& nativeAutoLaunch() {
#ifdef __APPLE__
  static platform::macos::LoginAgent instance(QDir::homePath().toStdString(), kAutoLaunchName, executablePath());
#else
  static platform::linux::AutostartEntry instance(
      QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString(), kAutoLaunchName,
      executablePath());
#endif
  return instance;
}

common::Picker& nativePicker() {
  // Declared ahead of the picker that is built over it: statics are destroyed in reverse order, so
  // the picker goes first.
  static platform::linux::FileSaveDialog dialog;
  static common::FilePicker picker(dialog, [] { return common::appPath().downloadDirPath(); });
  return picker;
}

void installDesktopHooks(controller::ControllerHooks& hooks) {
  hooks.autoLaunch = &nativeAutoLaunch();
  hooks.saveFile = [](const std::string& name, const QByteArray& bytes) {
    // The picker's optional path is reduced to whether there is one: a path gives true, an empty
    // optional gives false.
    return nativePicker().saveFile(name, bytes).then([](const std::optional<std::string>& path) {
      return path.has_value();
    });
  };
}

void installDesktop(controller::AppController& controller, providers::AppProviders& providers,
                    views::QuickWindow& window, int version) {
  // Static so that the captureless lambda below can reach it. It is bound to the controller and
  // providers of the first call; a second call would keep this manager but connect the signals
  // again, hence the single call.
  static auto* manager = new home::WindowManager(windowHooks(controller, providers), &common::windowExtManager(),
                                                 &controller);
  window.setEvents(manager);
  window.setCloseShortcut(common::utils().controlSingleActivator());
  views::WindowHeader& header = views::windowHeader();
  header.setVersion(version);
  // Set once by hand, because the signal connected next reports only later changes.
  header.setMobile(providers.app.isMobileView.value());
  QObject::connect(&providers.app.isMobileView, &common::StateNode::changed, &header,
                   [&providers, &header] { header.setMobile(providers.app.isMobileView.value()); });
  QObject::connect(&providers.config.appSetting, &common::StateNode::changed, manager,
                   [] { manager->appSettingChanged(); });
#ifndef __APPLE__
  static auto* termination = new platform::linux::TerminationSignals(common::windowExtManager(), &controller);
  (void)termination;
#endif
  // Declared before the manager built over it, so it is also destroyed after it.
  static platform::linux::InterfaceConnectivity connectivity(common::appScheduler());
  providers::ConnectivityEffects e;
  e.closeConnections = [] { core::coreController().closeConnections(); };
  e.updateLocalIp = [&controller] { (void)controller.updateLocalIp(); };
  e.addCheckIpNumDebounce = [&controller] { controller.addCheckIpNumDebounce(); };
  static providers::ConnectivityManager connectivityManager(connectivity, connectivityListener(std::move(e)));
}

std::function<void(const std::vector<common::ConnectivityKind>&)> connectivityListener(
    providers::ConnectivityEffects effects) {
  // `first` lives in the closure, so each listener made here tells its own first list from the
  // later ones, and `mutable` lets the call clear it. With lists A, B, C, A only runs
  // `updateLocalIp`; B and C go to `onConnectivityChanged`. The effect is tested before use
  // because calling an empty std::function throws.
  return [effects = std::move(effects), first = true](const std::vector<common::ConnectivityKind>& kinds) mutable {
    if (first) {
      first = false;
      if (effects.updateLocalIp) effects.updateLocalIp();
      return;
    }
    providers::onConnectivityChanged(kinds, effects);
  };
}

}  // namespace app
