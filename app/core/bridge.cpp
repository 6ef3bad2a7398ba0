/*
 * Holds the core's long-lived objects, each built on first use and never deleted, and ties them
 * together: the controller is built over the service, the service passes its events to the event
 * manager, and config files are written by the generator. Generator and controller need each
 * other, so each reaches the other inside a callback; a direct call while building would re-enter
 * a static that is still being initialised, which is undefined.
 */
#include "app/core/bridge.h"

#include <cstdlib>

#include "app/common/path.h"
#include "app/common/print.h"
#include "app/core/controller.h"
#include "app/core/event.h"
#include "app/core/service.h"
#include "app/engine_config/config_generator.h"
#include "app/state/global_state.h"

namespace app::core {

CoreService& coreService() {
  static CoreService* instance = [] {
    CoreServiceOptions o;
    o.corePath = common::appPath().corePath();
    auto* s = new CoreService(o);
    if (std::string error = s->initServer(); !error.empty()) {
      common::commonPrint().log("the engine's socket cannot be bound: " + error, enums::LogLevel::error);
      // A bind error ends the process with status 1, so a caller that gets a service has one whose
      // server was set up.
      std::exit(1);
    }
    s->eventSink = [](const models::CoreEvent& e) { coreEventManager().sendEvent(e); };
    return s;
  }();
  return *instance;
}

CoreEventManager& coreEventManager() {
  static auto* instance = new CoreEventManager();
  return *instance;
}

engine_config::ConfigGenerator& configGenerator() {
  static auto* instance = [] {
    engine_config::ConfigGeneratorOptions o;
    o.paths = &common::appPath();
    // Returned by reference on each call, so the generator reads the current config and not a copy
    // taken when it was built.
    o.config = []() -> const models::Config& { return state::globalState().config; };
    o.getConfig = [](const std::string& id) { return coreController().getConfig(id); };
    o.showNotifier = [](const std::string& text) { state::globalState().showNotifier(text); };
    return new engine_config::ConfigGenerator(o);
  }();
  return *instance;
}

CoreController& coreController() {
  static auto* instance = [] {
    CoreControllerOptions o;
    o.paths = &common::appPath();
    o.assetsDir = common::appPath().executableDirPath() + "/assets/data";
    o.writeConfig = [](const models::KorvoConfig& overlay) { return configGenerator().genConfigFile(overlay); };
    o.setupParams = [] { return engine_config::getSetupParams(state::globalState().config); };
    return new CoreController(coreService(), o);
  }();
  return *instance;
}

void installCoreBridge(state::GlobalState& global) { global.setCoreController(&coreController()); }

}  // namespace app::core

namespace app::core {

void shutdownCoreBridge() {
  // The connection is closed before its socket server goes. If nothing has used the controller
  // yet, this call first builds it, service included.
  coreController().shutdown();
  coreController().destroy();
}

}  // namespace app::core
