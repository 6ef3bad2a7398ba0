#pragma once

// The values derived from the notifiers: the view states that screens, the
// tray and the managers watch, and the triggers whose changes start work
// (saving, a new engine set-up, a push of kernel settings, a group refresh,
// an IP check, the system DNS). Each rule is a pure function, tested on its
// own; `DerivedState` wires them to the notifiers, watching selections
// through small intermediate values so that a value is computed again only
// when the part it reads changed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/common/reactive.h"
#include "app/models/config.h"
#include "app/models/core.h"
#include "app/models/selector.h"
#include "app/providers/app.h"
#include "app/providers/config.h"

namespace app::providers {

using common::Computed;
using common::Family;

// The pure rules.

/// direct: none; global: every group, those named *GLOBAL* (any case) without
/// their DIRECT and REJECT members; rule: the groups not hidden (none counts
/// as hidden) and not named GLOBAL.
models::GroupsState currentGroupsState(enums::Mode mode, const std::vector<models::Group>& groups);
/// The groups with only the members whose lower-cased name contains the
/// lower-cased text, groups left empty dropped; the empty text keeps all.
models::GroupsState filterGroupsState(const models::GroupsState& current, const std::string& text);
/// 2 above a content width of 600, else loose 1, standard 2, tight 3.
std::int64_t getProxiesColumns(double contentWidth, enums::ProxiesLayout layout);
/// The live kernel settings that a running engine takes without a new set-up.
models::UpdateParams updateParams(const models::KorvoConfig& overlay, enums::RouteMode routeMode);
/// The first profile whose id is `id`.
std::optional<models::Profile> currentProfile(const std::optional<std::string>& id,
                                              const std::vector<models::Profile>& profiles);
/// What the engine set-up depends on: profile id, current script's content,
/// the overlay's DNS while the override is on, the append-system-DNS switch.
using NeedSetup = models::VM4<std::optional<std::string>, std::optional<std::string>, std::optional<models::Dns>, bool>;
NeedSetup needSetup(const std::optional<std::string>& profileId, const models::ScriptProps& scripts, bool overrideDns,
                    const models::Dns& dns, bool appendSystemDns);
/// The six navigation items in their fixed order with the modes they show in.
std::vector<models::NavigationItem> navigationItems(bool openLogs, bool hasMore);
/// The items of the layout of `viewWidth` (desktop above 600 or not a number).
models::NavigationItemsState currentNavigationItems(double viewWidth, const models::NavigationItemsState& all);
/// The items of the tools view: those shown under more, and not on the desktop unless in the mobile view.
models::MoreToolsSelectorState moreToolsSelector(enums::ViewMode viewMode, const models::NavigationItemsState& all);
/// The text of a proxy: its type, and for a member group "Type(chosen)" ("*" when nothing is chosen).
std::string getProxyDesc(const models::Proxy& proxy, const std::vector<models::Group>& groups,
                         const models::StringMap& selectedMap);
/// The stored delay of a name under the test URL that its selection uses.
std::optional<std::int64_t> getDelay(const std::string& proxyName, const std::string& realTestUrl,
                                     const models::DelayMap& delays, const std::vector<models::Group>& groups,
                                     const models::StringMap& selectedMap);
/// The current member of the group `name`; none when there is no such group.
std::optional<std::string> getSelectedProxyName(const std::string& name, const std::vector<models::Group>& groups,
                                                const models::StringMap& selectedMap);
/// The entry for `action`, or a new one with no key and no modifiers.
models::HotKeyAction getHotKeyAction(enums::HotAction action, const std::vector<models::HotKeyAction>& actions);

/// The arguments of `getDelay`.
struct DelayKey {
  std::string proxyName;
  std::optional<std::string> testUrl;
  auto operator<=>(const DelayKey&) const = default;
};

/// Every derived value over the notifiers, named after its provider without the suffix.
class DerivedState {
 public:
  /// `hasMore` says whether the remote configuration offers the "More" page; read when the items are computed.
  DerivedState(common::StateGraph& graph, AppNotifiers& app, ConfigNotifiers& config,
               std::function<bool()> hasMore = {});

  AppNotifiers& app;
  ConfigNotifiers& config;

 private:
  // Selections: parts of notifiers that derived values read.
  common::StateGraph& graph_;

 public:
  /// Whether the remote configuration names a links file ("More"); starts
  /// from `hasMore` and is set when a configuration arrives.
  common::Notifier<bool> hasMore;

 private:
  Computed<bool> isRunning_;
  Computed<enums::Mode> mode_;
  Computed<std::int64_t> mixedPort_;
  Computed<enums::RouteMode> routeMode_;
  Computed<std::vector<enums::DashboardWidget>> dashboardWidgets_;
  Computed<bool> hasProfile_;
  Computed<enums::ProxiesLayout> proxiesLayout_;
  Computed<enums::ProxiesSortType> proxiesSortType_;
  Computed<enums::ProxyCardType> proxyCardType_;
  Computed<models::TextScale> textScale_;
  Computed<std::optional<std::string>> currentScriptContent_;
  Computed<std::optional<models::Dns>> overriddenDns_;
  Computed<bool> appendSystemDns_;
  Computed<bool> autoSetSystemDns_;
  Computed<std::tuple<bool, std::vector<std::string>>> systemProxySetting_;
  Computed<bool> isProxiesPage_;

 public:
  Computed<double> contentWidth;
  Computed<bool> isStart;
  Computed<models::Config> configState;
  Computed<models::GroupsState> currentGroupsState;
  Computed<bool> hasCurrentGroups;
  Computed<models::NavigationItemsState> navigationItemsState;
  Computed<models::NavigationItemsState> currentNavigationItemsState;
  Computed<models::NavigationState> navigationState;
  Computed<models::MoreToolsSelectorState> moreToolsSelectorState;
  Computed<models::UpdateParams> updateParams;
  Computed<models::ProxyState> proxyState;
  Computed<std::optional<models::Profile>> currentProfile;
  Computed<models::StringMap> selectedMap;
  Computed<models::TrayState> trayState;
  Computed<models::DashboardState> dashboardState;
  Computed<models::StartButtonSelectorState> startButtonSelectorState;
  Computed<std::int64_t> getProxiesColumns;
  Computed<models::VM2<double, models::TextScale>> layoutChange;
  Computed<bool> hasNetworkDetection;
  Computed<models::VM2<std::int64_t, bool>> checkIp;
  Computed<NeedSetup> needSetup;
  Computed<models::VM2<bool, bool>> autoSetSystemDnsState;
  Computed<models::VM3<bool, std::int64_t, enums::ProxiesSortType>> needUpdateGroups;

  Family<std::string, models::GroupsState> filterGroupsState;
  Family<std::optional<std::string>, std::string> getRealTestUrl;
  Family<std::string, models::SelectedProxyState> realSelectedProxyState;
  Family<std::string, std::optional<std::string>> getProxyName;
  Family<std::string, std::optional<std::string>> getSelectedProxyName;
  Family<DelayKey, std::optional<std::int64_t>> getDelay;
  Family<enums::HotAction, models::HotKeyAction> getHotKeyAction;
  /// The proxies tab: the groups filtered by the query of the proxies tag.
  Computed<models::ProxiesTabState> proxiesTabState;

  /// The description of `proxy` (computed on demand, from the groups and the selection).
  std::string proxyDesc(const models::Proxy& proxy) const;
};

}  // namespace app::providers
