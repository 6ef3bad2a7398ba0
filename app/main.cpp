#include "app/main.h"

#include <QCoreApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>

#include <exception>
#include <string>

#include "app/api/services.h"
#include "app/auto_update_timer.h"
#include "app/common/command_runner.h"
#include "app/common/lock.h"
#include "app/common/platform.h"
#include "app/common/print.h"
#include "app/common/scheduler.h"
#include "app/controller/app_controller.h"
#include "app/controller_setup.h"
#include "app/desktop_setup.h"
#include "app/core/bridge.h"
#include "app/frame_setup.h"
#include "app/tools_setup.h"
#include "app/home_setup.h"
#include "app/http/proxy_routing.h"
#include "app/http/request.h"
#include "app/node_wiring.h"
#include "app/pages/pages.h"
#include "app/providers/providers.h"
#include "app/providers/user_data.h"
#include "app/services.h"
#include "app/session_hooks.h"
#include "app/show_channel.h"
#include "app/state/global_state.h"
#include "app/views/application.h"
#include "app/views/quick_window.h"

namespace app {

namespace {

/// The app's own HTTP traffic through the engine's mixed port while the proxy
/// runs, and the requests' clients; before any client is made.
void installHttp(state::GlobalState& global) {
  http::installHttpOverrides(
      [&global]() -> std::optional<int> {
        if (!global.appState.runTime) return std::nullopt;
        return static_cast<int>(global.config.patchKorvoConfig.mixedPort);
      },
      [](const std::string& line) { common::commonPrint().log(line); });
  http::RequestOptions o;
  o.ipCheckUserAgent = http::panelUserAgent();
  o.downloadUserAgent = [&global] { return global.ua(); };
  o.appVersion = global.services().appVersion;
  // The update check asks the machine's processor kind (a command, on a
  // worker), then reads the manifest named by the remote configuration (or
  // the built-in address) through the panel client.
  o.fetchUpdate = [] {
    api::ConfigService& config = api::configService();
    return systemInfo()
        .macOSArchitectureAsync()
        .then(&config,
              [&config](const std::string& arch) {
                return config.updateManifestUrl()
                    .then(&config, [arch](const QUrl& url) { return api::apiService().checkAppUpdate(url, arch); })
                    .unwrap();
              })
        .unwrap();
  };
  http::configureRequest(std::move(o));
}

/// The panel host discovery, once in the background after the start-up,
/// one turn of the event loop later. Its own failures are "应用初始化失败";
/// whatever escapes it is still logged, never thrown at the loop.
void initApp() {
  QTimer::singleShot(0, &api::configService(), [] {
    auto escaped = [](const std::string& what) { common::commonPrint().log("异步初始化服务失败: " + what); };
    try {
      api::configService()
          .checkAvailability()
          .then(&api::configService(),
                [](bool found) {
                  if (!found) common::commonPrint().log("警告: 无法获取有效的API配置");
                })
          .onFailed(&api::configService(),
                    [](const std::exception& e) { common::commonPrint().log(std::string("应用初始化失败: ") + e.what()); })
          .onFailed(&api::configService(), [escaped] { escaped("unknown error"); });
    } catch (const std::exception& e) {
      escaped(e.what());
    }
  });
}

/// The panel client and the configuration service, made once the HTTP
/// routing is in place; the account's subscription is read through the client.
void installPanel() {
  providers::subscribeInfoProvider().setApi(&api::apiService());
  (void)api::configService();
}

}  // namespace

int appMain(QQmlEngine& engine) {
  const int version = systemInfo().runningVersion();
  static views::QuickWindow window;
  // The start-up reads the desktop's look and accent colour from here.
  common::installPlatformColors(&nativePlatformColors());
  state::GlobalState& global = state::globalState();
  const std::optional<std::string> showPath = showChannelPath();
  // The stored settings are read first; the window's preparation then takes the lock.
  // A second launch brings the running copy's window back, then ends as before.
  const auto takeLock = [&showPath] {
    common::LockAttempt lock = common::singleInstanceLock().acquire();
    if (lock.outcome == common::LockAttempt::Outcome::heldElsewhere && showPath) (void)askRunningCopyToShow(*showPath);
    return lock;
  };
  if (!global.initApp(version, window, takeLock)) return window.exitStatus.value_or(0);
  core::installCoreBridge(global);
  installHttp(global);
  installPanel();
  providers::AppProviders& providers = providers::appProviders();
  controller::AppController& controller = installAppController(global, providers, window);
  static ControllerSessionHooks sessionHooks(controller, providers, global);
  pages::useSessionHooks(&sessionHooks);
  HomeServices& home = installHome(controller, global, providers);
  engine.rootContext()->setContextProperty(QStringLiteral("homeSubscription"), home.subscriptionCheck);
  engine.rootContext()->setContextProperty(QStringLiteral("homeStartButton"), home.startButton);
  exposeFrame(engine, installFrame(controller, global, providers, *home.subscriptionCheck));
  exposeTools(engine, installTools(controller, global, providers));
  QQuickWindow* root = views::startApplication(engine, providers, global, window);
  if (root == nullptr) return 1;
  installDesktop(controller, providers, window, version);
  static ShowChannel showChannel([] { window.show(); });
  if (showPath) (void)showChannel.listen(*showPath);
  // The start-up sequence runs once the first frame is on screen; the
  // profiles are updated every 1200 s from then on.
  static AutoUpdateTimer profileUpdates(common::appScheduler(), [&controller] { return controller.autoUpdateProfiles(); });
  QObject::connect(
      root, &QQuickWindow::frameSwapped, &controller,
      [&controller] {
        controller.init().then(&controller, [](const QFuture<void>&) { initApp(); });
        profileUpdates.start();
      },
      Qt::SingleShotConnection);
  const int status = QCoreApplication::exec();
  // What the exit left running ends here, while the application object
  // stands: a platform command still running is killed (the exit keeps its
  // budget), the settings' workers are joined, and the tray icon and the hot
  // keys, which use its widgets and its X connection, are deleted.
  common::commandRunner().cancelAll();
  endSystemSettings();
  endNodes();
  http::request().dispose();
  api::configService().dispose();
  api::apiService().dispose();
  core::shutdownCoreBridge();
  common::dropAppTimers();
  return window.exitStatus.value_or(status);
}

}  // namespace app
