#pragma once

#include <QFuture>

#include <string>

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
struct FrameHooks;
class HomeFrame;
class CampusNetwork;
class CarouselModel;
class MorePageModel;
struct MoreReply;
class DashboardCards;
class NoticePopup;
class SubscriptionCheck;
}  // namespace app::home
namespace app::proxies {
class ProxiesViewModel;
struct RenewSteps;
}  // namespace app::proxies
namespace app::plans {
class PlansPageController;
class SubscriptionCardController;
}  // namespace app::plans
namespace app::api {
class PanelClient;
}
namespace app::profiles {
class ProfileFiles;
}

namespace app {

/// The frame's hooks that act on the settings and the app state: the rail's
/// labels, the side width, the dashboard's card order. Page changes and the
/// back-or-exit are the controller's (`installFrame`).
home::FrameHooks settingsHooks(providers::AppProviders& providers);
/// Keeps `frame` in step with the navigation state, the rail-label and
/// page-animation settings and the dashboard's cards.
void followNavigation(home::HomeFrame& frame, providers::AppProviders& providers);

/// The node sheet's renew button: the account's subscription address (moved
/// onto the panel host in use), then the "data" profile updated, or imported
/// with the label "Subscription", made current and applied quietly. The steps
/// are for the account signed in when they are made, and store nothing once
/// it went.
proxies::RenewSteps renewSteps(controller::AppController& controller, state::GlobalState& global,
                               providers::AppProviders& providers, api::PanelClient& panel,
                               profiles::ProfileFiles& files);

/// A payment or redeemed gift card runs `check` again while a frame is up.
void recheckOnPayment(home::SubscriptionCheck& check);

/// A payment reloads the account card while it is built.
void reloadOnPayment(plans::SubscriptionCardController& card);

struct FrameServices {
  home::HomeFrame* frame = nullptr;
  proxies::ProxiesViewModel* proxies = nullptr;
  home::NoticePopup* notices = nullptr;
  home::DashboardCards* cards = nullptr;
  home::CarouselModel* banner = nullptr;
  home::MorePageModel* more = nullptr;
  home::CampusNetwork* campus = nullptr;
  plans::PlansPageController* plans = nullptr;
  /// The dashboard's account card, kept across the dashboard's builds.
  plans::SubscriptionCardController* subscriptionCard = nullptr;
};

/// GETs the links file with a client of its own (no panel headers, a 10 s
/// receive time-out, every status taken, at most 1 MiB).
QFuture<home::MoreReply> fetchLinksFile(const std::string& url);

/// Makes the frame's objects once; `check` is the frame's subscription check.
FrameServices& installFrame(controller::AppController& controller, state::GlobalState& global,
                            providers::AppProviders& providers, home::SubscriptionCheck& check);

/// Hands the frame's objects to `engine` as `homeFrame`, `homeProxies`, `homeNotices`, `homeCards`, `homeBanner`, `homeMore` and `homeCampus`.
void exposeFrame(QQmlEngine& engine, FrameServices& services);

}  // namespace app
