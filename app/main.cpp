#include "app/main.h"

#include <QCoreApplication>

#include "app/common/lock.h"
#include "app/common/platform.h"
#include "app/common/print.h"
#include "app/core/bridge.h"
#include "app/providers/providers.h"
#include "app/services.h"
#include "app/state/global_state.h"
#include "app/views/application.h"
#include "app/views/quick_window.h"

namespace app {

int appMain(QQmlEngine& engine) {
  const int version = systemInfo().version();
  static views::QuickWindow window;
  state::GlobalState& global = state::globalState();
  if (!global.initApp(version, window, common::singleInstanceLock().acquire())) return window.exitStatus.value_or(0);
  core::installCoreBridge(global);
  providers::AppProviders& providers = providers::appProviders();
  if (views::startApplication(engine, providers, global, window) == nullptr) return 1;
  const int status = QCoreApplication::exec();
  core::shutdownCoreBridge();
  return window.exitStatus.value_or(status);
}

}  // namespace app
