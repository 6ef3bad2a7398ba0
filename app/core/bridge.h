#pragma once

// The process-wide engine link, facade and event manager, created on first
// use over the app's own paths and timers.

namespace app::state {
class GlobalState;
}

namespace app::engine_config {
class ConfigGenerator;
}

namespace app::core {

class CoreController;
class CoreEventManager;
class CoreService;

/// Binds on first use; a bind that fails three times logs its cause and ends the app with status 1.
CoreService& coreService();
CoreController& coreController();
/// Builds and writes "config.json" for every set-up of `coreController()`.
engine_config::ConfigGenerator& configGenerator();
CoreEventManager& coreEventManager();

/// Makes the global state drive the real engine.
void installCoreBridge(state::GlobalState& global);
/// At exit: stops the engine and removes the socket.
void shutdownCoreBridge();

}  // namespace app::core
