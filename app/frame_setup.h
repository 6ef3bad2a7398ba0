#pragma once

// The home frame over the real app: the frame following the navigation
// state and its settings, the dashboard's node selector following the
// groups, delays and subscription status, and the notice pop-up over the
// configuration service and the panel client. Each is made once and handed
// to QML as a context property of the engine.

class QQmlEngine;

namespace app::controller {
class AppController;
}
namespace app::providers {
class AppProviders;
}
namespace app::state {
class GlobalState;
}
namespace app::home {
class HomeFrame;
class NoticePopup;
class SubscriptionCheck;
}  // namespace app::home
namespace app::proxies {
class ProxiesViewModel;
}

namespace app {

struct FrameServices {
  home::HomeFrame* frame = nullptr;
  proxies::ProxiesViewModel* proxies = nullptr;
  home::NoticePopup* notices = nullptr;
};

/// Makes the frame's objects once; `check` is the frame's subscription check.
FrameServices& installFrame(controller::AppController& controller, state::GlobalState& global,
                            providers::AppProviders& providers, home::SubscriptionCheck& check);

/// Registers the QML modules the frame's pages use and hands the frame's
/// objects to `engine` as `homeFrame`, `homeProxies` and `homeNotices`.
void exposeFrame(QQmlEngine& engine, FrameServices& services);

}  // namespace app
