#pragma once

// The app controller of the process: over the global state, its providers
// and the real engine, with the platform's facilities as hooks, and
// connected to what it reacts to (profile changes, live settings, group
// refreshes, settings saves, engine events).

namespace app::common {
class Window;
}
namespace app::controller {
class AppController;
}
namespace app::providers {
class AppProviders;
}
namespace app::state {
class GlobalState;
}

namespace app {

/// Made once; later calls give the same controller.
controller::AppController& installAppController(state::GlobalState& global, providers::AppProviders& providers,
                                                common::Window& window);

}  // namespace app
