/*
 * Computes derived values in two layers: free functions that map plain records to results, and a
 * constructor that wraps such rules in graph nodes over the notifiers. Data flows from the
 * notifiers through private selection nodes into the public ones, and some public nodes feed
 * others: the current profile feeds the selection map, which feeds the tray and the delays. The
 * families hold factories that build a node for a key. Some rules are written out again inside the
 * constructor, so a change to a free function may need the same change there.
 */
#include "app/providers/state.h"

#include <QString>

#include <algorithm>
#include <cmath>

#include "app/common/compute.h"

namespace app::providers {
namespace {

using common::StateNode;
using models::Group;
using N = std::vector<StateNode*>;

// Goes through QString because the text is UTF-8: folding byte by byte would leave letters outside
// ASCII unchanged.
std::string lower(const std::string& s) { return QString::fromStdString(s).toLower().toStdString(); }
std::string upper(const std::string& s) { return QString::fromStdString(s).toUpper().toStdString(); }

// The icon of each navigation item, compared by identity.
std::shared_ptr<const std::string> iconOf(enums::PageLabel label) {
  // Built once, so each call for a label hands out the same pointer. A string allocated per call
  // would make two otherwise equal item lists compare unequal, and every recomputation would look
  // like a change.
  static const auto icons = [] {
    std::map<enums::PageLabel, std::shared_ptr<const std::string>> m;
    for (auto [l, name] : {std::pair{enums::PageLabel::dashboard, "space_dashboard"},
                           {enums::PageLabel::resources, "storage"},
                           {enums::PageLabel::logs, "adb"},
                           {enums::PageLabel::plans, "shopping_bag"},
                           {enums::PageLabel::more, "more_horiz"},
                           {enums::PageLabel::profile, "person"}}) {
      m.emplace(l, std::make_shared<const std::string>(name));
    }
    return m;
  }();
  // A label without an entry above, such as proxies, makes at() throw std::out_of_range, so a new
  // navigation item needs its icon added to the table.
  return icons.at(label);
}

}  // namespace

models::GroupsState currentGroupsState(enums::Mode mode, const std::vector<Group>& groups) {
  models::GroupsState out;
  switch (mode) {
    case enums::Mode::direct:
      break;
    case enums::Mode::global:
      for (const Group& g : groups) {
        // The name is upper-cased first, so "Global" and "my-global" match as well. Groups that do
        // not match pass through whole, hidden ones included.
        if (upper(g.name).find("GLOBAL") == std::string::npos) {
          out.value.push_back(g);
          continue;
        }
        // The input is const and shared with the caller, so members are removed from a copy. The
        // group stays in the result even if no member is left.
        Group copy = g;
        std::erase_if(copy.all, [](const models::Proxy& p) { return p.name == "DIRECT" || p.name == "REJECT"; });
        out.value.push_back(std::move(copy));
      }
      break;
    case enums::Mode::rule:
      for (const Group& g : groups) {
        // Comparing with false matters: a flag that holds no value is unequal to false and leaves
        // the group out, whereas `!g.hidden` would test for the missing value instead. The name
        // test is exact here, so a group called "Global" is kept in rule mode.
        if (g.hidden == false && g.name != "GLOBAL") out.value.push_back(g);
      }
      break;
  }
  return out;
}

models::GroupsState filterGroupsState(const models::GroupsState& current, const std::string& text) {
  // More than a shortcut: an empty needle would match every member, but the loop below would still
  // drop groups that have no members to begin with.
  if (text.empty()) return current;
  const std::string needle = lower(text);
  models::GroupsState out;
  for (const Group& g : current.value) {
    Group copy = g;
    std::erase_if(copy.all, [&](const models::Proxy& p) { return lower(p.name).find(needle) == std::string::npos; });
    // With the text "hk", a group of HK-1 and US-1 keeps only HK-1, and a group holding only US-2
    // disappears. The group's own name is not searched.
    if (!copy.all.empty()) out.value.push_back(std::move(copy));
  }
  return out;
}

std::int64_t getProxiesColumns(double contentWidth, enums::ProxiesLayout layout) {
  // Exactly 600 still follows the layout: 600 with tight gives 3, while 601 with tight gives 2.
  if (contentWidth > 600) return 2;
  switch (layout) {
    case enums::ProxiesLayout::loose:
      return 1;
    case enums::ProxiesLayout::standard:
      return 2;
    case enums::ProxiesLayout::tight:
      return 3;
  }
  return 2;
}

models::UpdateParams updateParams(const models::KorvoConfig& o, enums::RouteMode routeMode) {
  models::UpdateParams p;
  // The one field that is resolved instead of copied. Because it depends on the route mode, the
  // node built on this rule has to watch the route mode besides the overlay.
  p.tun = o.tun.getRealTun(routeMode);
  p.mixedPort = o.mixedPort;
  p.allowLan = o.allowLan;
  p.findProcessMode = o.findProcessMode;
  p.mode = o.mode;
  p.logLevel = o.logLevel;
  p.ipv6 = o.ipv6;
  p.tcpConcurrent = o.tcpConcurrent;
  p.externalController = o.externalController;
  p.unifiedDelay = o.unifiedDelay;
  return p;
}

std::optional<models::Profile> currentProfile(const std::optional<std::string>& id,
                                              const std::vector<models::Profile>& profiles) {
  // No id and an id that matches no profile both end in none, so a caller cannot tell a missing
  // choice from a stale one.
  if (!id) return std::nullopt;
  for (const auto& p : profiles) {
    if (p.id == *id) return p;
  }
  return std::nullopt;
}

NeedSetup needSetup(const std::optional<std::string>& profileId, const models::ScriptProps& scripts, bool overrideDns,
                    const models::Dns& dns, bool appendSystemDns) {
  // Only the script's content enters the result; a change to its other fields leaves the value
  // equal and triggers nothing. Without a current script the pointer is null and the part is none.
  const models::Script* script = scripts.currentScript();
  // With the override off the DNS part is none, so DNS edits made meanwhile do not change the
  // result; switching the override on does. The constructor assembles the same four parts from its
  // own nodes, so a new part has to be added in both places.
  return {profileId, script ? std::optional(script->content) : std::nullopt,
          overrideDns ? std::optional(dns) : std::nullopt, appendSystemDns};
}

std::vector<models::NavigationItem> navigationItems(bool openLogs, bool hasMore) {
  using L = enums::PageLabel;
  using M = enums::NavigationItemMode;
  auto item = [](L label, std::optional<std::string> desc, std::vector<M> modes) {
    models::NavigationItem i;
    i.icon = iconOf(label);
    i.label = label;
    i.description = std::move(desc);
    i.modes = std::move(modes);
    i.keep = label != L::dashboard;  // the dashboard is built afresh each time it shows
    return i;
  };
  // The position here is the order on screen, since the later selections only leave items out. An
  // item with an empty mode list stays in the list but no selection picks it: that is how logs and
  // more are switched off.
  return {
      item(L::dashboard, std::nullopt, {M::mobile, M::desktop}),
      item(L::resources, "resourcesDesc", {M::more}),
      item(L::logs, "logsDesc", openLogs ? std::vector{M::desktop, M::more} : std::vector<M>{}),
      item(L::plans, "plansDesc", {M::desktop, M::mobile}),
      item(L::more, "moreDesc", hasMore ? std::vector{M::desktop, M::mobile} : std::vector<M>{}),
      item(L::profile, "profileDesc", {M::desktop, M::mobile}),
  };
}

models::NavigationItemsState currentNavigationItems(double viewWidth, const models::NavigationItemsState& all) {
  // Any comparison with NaN is false, so without the second test a width that is not a number
  // would fall to mobile. A width of exactly 600 is mobile.
  const bool desktop = viewWidth > 600 || std::isnan(viewWidth);
  const auto layout = desktop ? enums::NavigationItemMode::desktop : enums::NavigationItemMode::mobile;
  models::NavigationItemsState out;
  for (const auto& i : all.value) {
    if (std::ranges::find(i.modes, layout) != i.modes.end()) out.value.push_back(i);
  }
  return out;
}

models::MoreToolsSelectorState moreToolsSelector(enums::ViewMode viewMode, const models::NavigationItemsState& all) {
  using M = enums::NavigationItemMode;
  models::MoreToolsSelectorState out;
  for (const auto& i : all.value) {
    const bool more = std::ranges::find(i.modes, M::more) != i.modes.end();
    const bool desktop = std::ranges::find(i.modes, M::desktop) != i.modes.end();
    // Logs, when open, carry both desktop and more: the desktop view leaves them out here because
    // they have their own navigation entry, and the mobile view lists them. Resources carry only
    // more and are listed in both.
    if (more && (!desktop || viewMode == enums::ViewMode::mobile)) out.navigationItems.push_back(i);
  }
  return out;
}

std::string getProxyDesc(const models::Proxy& proxy, const std::vector<Group>& groups,
                         const models::StringMap& selectedMap) {
  const bool groupType = enums::fromWire<enums::GroupType>(proxy.type).has_value();
  // A type that names a kind of group is not enough: the group must also exist in `groups`,
  // otherwise the bare type is returned.
  if (groupType && models::getGroup(groups, proxy.name) != nullptr) {
    const auto state = common::computeRealSelectedProxyState(proxy.name, groups, selectedMap);
    // For a group of type T whose selection resolves to B this gives "T(B)", and "T(*)" when the
    // resolved name is empty.
    return proxy.type + "(" + (state.proxyName.empty() ? "*" : state.proxyName) + ")";
  }
  return proxy.type;
}

std::optional<std::int64_t> getDelay(const std::string& proxyName, const std::string& realTestUrl,
                                     const models::DelayMap& delays, const std::vector<Group>& groups,
                                     const models::StringMap& selectedMap) {
  // For a group the name is first resolved through its selection, so the lookup below uses the
  // resolved name and not `proxyName`.
  const auto state = common::computeRealSelectedProxyState(proxyName, groups, selectedMap);
  // A test URL that comes with the selection wins over the given one; an empty string counts as no
  // URL.
  const std::string& url = state.testUrl && !state.testUrl->empty() ? *state.testUrl : realTestUrl;
  const auto* byName = delays.find(url);
  if (byName == nullptr) return std::nullopt;
  const auto* delay = byName->find(state.proxyName);
  // The stored entry is itself optional, so a name without an entry and an entry without a delay
  // both come back as none.
  return delay ? *delay : std::nullopt;
}

std::optional<std::string> getSelectedProxyName(const std::string& name, const std::vector<Group>& groups,
                                                const models::StringMap& selectedMap) {
  const Group* g = models::getGroup(groups, name);
  if (g == nullptr) return std::nullopt;
  const std::string* proposed = selectedMap.find(name);
  // A group without an entry in the map passes an empty proposal and leaves the choice to the
  // group itself; none is returned above only for an unknown group.
  return g->getCurrentSelectedName(proposed ? *proposed : std::string());
}

models::HotKeyAction getHotKeyAction(enums::HotAction action, const std::vector<models::HotKeyAction>& actions) {
  // With duplicate entries for one action the first one wins.
  for (const auto& a : actions) {
    if (a.action == action) return a;
  }
  // The new entry is only returned, not added to the settings, so it lasts no longer than the
  // caller keeps it.
  models::HotKeyAction fresh;
  fresh.action = action;
  return fresh;
}

// Members are initialised in the order the class declares them, whatever the order written here,
// so a node may list only nodes declared above it. Each list must name every node its function
// reads, or the value goes stale when the omitted one changes. The lambdas run long after the
// constructor; `[&a]` and `[&c]` refer to the notifier objects themselves, which must therefore
// outlive this object.
DerivedState::DerivedState(common::StateGraph& graph, AppNotifiers& a, ConfigNotifiers& c,
                           std::function<bool()> hasMore)
    : app(a),
      config(c),
      graph_(graph),
      hasMore(graph, [read = std::move(hasMore)] { return read && read(); }, {}),
      isRunning_(graph, N{&a.runTime}, [&a] { return a.runTime.value().has_value(); }),
      mode_(graph, N{&c.patchKorvoConfig}, [&c] { return c.patchKorvoConfig.value().mode; }),
      mixedPort_(graph, N{&c.patchKorvoConfig}, [&c] { return c.patchKorvoConfig.value().mixedPort; }),
      routeMode_(graph, N{&c.networkSetting}, [&c] { return c.networkSetting.value().routeMode; }),
      dashboardWidgets_(graph, N{&c.appSetting}, [&c] { return c.appSetting.value().dashboardWidgets; }),
      hasProfile_(graph, N{&c.profiles}, [&c] { return !c.profiles.value().empty(); }),
      proxiesLayout_(graph, N{&c.proxiesStyleSetting}, [&c] { return c.proxiesStyleSetting.value().layout; }),
      proxiesSortType_(graph, N{&c.proxiesStyleSetting}, [&c] { return c.proxiesStyleSetting.value().sortType; }),
      proxyCardType_(graph, N{&c.proxiesStyleSetting}, [&c] { return c.proxiesStyleSetting.value().cardType; }),
      textScale_(graph, N{&c.themeSetting}, [&c] { return c.themeSetting.value().textScale; }),
      currentScriptContent_(graph, N{&c.scriptState},
                            [&c] {
                              const models::Script* s = c.scriptState.value().currentScript();
                              return s ? std::optional(s->content) : std::nullopt;
                            }),
      // The DNS section counts only while the override is on.
      overriddenDns_(graph, N{&c.overrideDns, &c.patchKorvoConfig},
                     [&c] {
                       return c.overrideDns.value() ? std::optional(c.patchKorvoConfig.value().dns) : std::nullopt;
                     }),
      appendSystemDns_(graph, N{&c.networkSetting}, [&c] { return c.networkSetting.value().appendSystemDns; }),
      autoSetSystemDns_(graph, N{&c.networkSetting}, [&c] { return c.networkSetting.value().autoSetSystemDns; }),
      systemProxySetting_(graph, N{&c.networkSetting},
                          [&c] {
                            // Only these two parts are selected, so a change to another network
                            // setting does not reach the proxy state. That node reads them by
                            // position, so their order must stay.
                            return std::tuple(c.networkSetting.value().systemProxy,
                                              c.networkSetting.value().bypassDomain);
                          }),
      isProxiesPage_(graph, N{&a.currentPageLabel},
                     [&a] { return a.currentPageLabel.value() == enums::PageLabel::proxies; }),
      contentWidth(graph, N{&a.viewWidth, &a.sideWidth}, [&a] { return a.viewWidth.value() - a.sideWidth.value(); }),
      isStart(graph, N{&isRunning_}, [this] { return isRunning_.value(); }),
      configState(graph,
                  N{&c.appSetting, &c.profiles, &c.hotKeyActions, &c.currentProfileId, &c.overrideDns,
                    &c.appDAVSetting, &c.networkSetting, &c.vpnSetting, &c.themeSetting, &c.proxiesStyleSetting,
                    &c.windowSetting, &c.patchKorvoConfig, &c.scriptState},
                  [&c] {
                    // The preferences saver listens to this node. A settings notifier missing from
                    // the list above could change without a save being asked for, so a new one has
                    // to be added both there and here; a field not filled here keeps its default.
                    models::Config out;
                    out.appSetting = c.appSetting.value();
                    out.profiles = c.profiles.value();
                    out.hotKeyActions = c.hotKeyActions.value();
                    out.currentProfileId = c.currentProfileId.value();
                    out.overrideDns = c.overrideDns.value();
                    out.dav = c.appDAVSetting.value();
                    out.networkProps = c.networkSetting.value();
                    out.vpnProps = c.vpnSetting.value();
                    out.themeProps = c.themeSetting.value();
                    out.proxiesStyle = c.proxiesStyleSetting.value();
                    out.windowProps = c.windowSetting.value();
                    out.patchKorvoConfig = c.patchKorvoConfig.value();
                    out.scriptProps = c.scriptState.value();
                    return out;
                  }),
      currentGroupsState(graph, N{&mode_, &a.groups},
                         [this, &a] { return providers::currentGroupsState(mode_.value(), a.groups.value()); }),
      hasCurrentGroups(graph, N{&currentGroupsState}, [this] { return !currentGroupsState.value().value.empty(); }),
      navigationItemsState(graph, N{&c.appSetting, &hasProfile_, &hasCurrentGroups, &a.init, &this->hasMore},
                           [this, &c] {
                             // `this->` is needed: the constructor parameter of the same name
                             // hides the member, and its content has already been moved into the
                             // notifier.
                             return models::NavigationItemsState{
                                 navigationItems(c.appSetting.value().openLogs, this->hasMore.value())};
                           }),
      currentNavigationItemsState(graph, N{&a.viewWidth, &navigationItemsState},
                                  [this, &a] {
                                    return currentNavigationItems(a.viewWidth.value(), navigationItemsState.value());
                                  }),
      navigationState(graph, N{&a.currentPageLabel, &currentNavigationItemsState, &a.viewMode, &c.appSetting},
                      [this, &a, &c] {
                        models::NavigationState s;
                        s.pageLabel = a.currentPageLabel.value();
                        s.navigationItems = currentNavigationItemsState.value().value;
                        s.viewMode = a.viewMode.value();
                        s.locale = c.appSetting.value().locale;
                        // Looked up after the items and the page are set, and in the filtered
                        // list, so it counts only what this layout shows. On the desktop without
                        // "More", profile comes fourth while logs are open and third while they
                        // are not.
                        s.currentIndex = models::NavigationState::indexOf(s.navigationItems, s.pageLabel);
                        return s;
                      }),
      moreToolsSelectorState(graph, N{&a.viewMode, &navigationItemsState},
                             [this, &a] { return moreToolsSelector(a.viewMode.value(), navigationItemsState.value()); }),
      updateParams(graph, N{&routeMode_, &c.patchKorvoConfig},
                   [this, &c] { return providers::updateParams(c.patchKorvoConfig.value(), routeMode_.value()); }),
      proxyState(graph, N{&isRunning_, &systemProxySetting_, &mixedPort_},
                 [this] {
                   models::ProxyState s;
                   s.isStart = isRunning_.value();
                   s.systemProxy = std::get<0>(systemProxySetting_.value());
                   s.bassDomain = std::get<1>(systemProxySetting_.value());
                   s.port = mixedPort_.value();
                   return s;
                 }),
      currentProfile(graph, N{&c.currentProfileId, &c.profiles},
                     [&c] { return providers::currentProfile(c.currentProfileId.value(), c.profiles.value()); }),
      selectedMap(graph, N{&currentProfile},
                  [this] { return currentProfile.value() ? currentProfile.value()->selectedMap : models::StringMap{}; }),
      trayState(graph,
                N{&isRunning_, &c.networkSetting, &c.patchKorvoConfig, &c.appSetting, &currentGroupsState,
                  &a.systemBrightness, &selectedMap},
                [this, &a, &c] {
                  models::TrayState s;
                  // The whole settings notifiers are watched here, so an unrelated setting also
                  // recomputes this state, but the result differs only if one of the fields copied
                  // below does.
                  const auto& overlay = c.patchKorvoConfig.value();
                  s.mode = overlay.mode;
                  s.port = overlay.mixedPort;
                  s.autoLaunch = c.appSetting.value().autoLaunch;
                  s.systemProxy = c.networkSetting.value().systemProxy;
                  s.tunEnable = overlay.tun.enable;
                  s.isStart = isRunning_.value();
                  s.locale = c.appSetting.value().locale;
                  s.brightness = a.systemBrightness.value();
                  s.groups = currentGroupsState.value().value;
                  // Empty when there is no current profile, so the groups are then shown without
                  // recorded choices.
                  s.selectedMap = selectedMap.value();
                  return s;
                }),
      dashboardState(graph, N{&dashboardWidgets_, &contentWidth},
                     [this] { return models::DashboardState{dashboardWidgets_.value(), contentWidth.value()}; }),
      startButtonSelectorState(graph, N{&a.init, &hasProfile_},
                               [this, &a] {
                                 return models::StartButtonSelectorState{a.init.value(), hasProfile_.value()};
                               }),
      getProxiesColumns(graph, N{&contentWidth, &proxiesLayout_},
                        [this] { return providers::getProxiesColumns(contentWidth.value(), proxiesLayout_.value()); }),
      layoutChange(graph, N{&a.viewWidth, &textScale_},
                   [this, &a] { return models::VM2<double, models::TextScale>{a.viewWidth.value(), textScale_.value()}; }),
      hasNetworkDetection(graph, N{&dashboardState},
                          [this] {
                            // The dashboard state also changes with the content width, but this
                            // answer stays the same then, so resizing the window does not set off
                            // an IP check.
                            const auto& w = dashboardState.value().dashboardWidgets;
                            return std::ranges::find(w, enums::DashboardWidget::networkDetection) != w.end();
                          }),
      checkIp(graph, N{&a.checkIpNum, &hasNetworkDetection},
              [this, &a] { return models::VM2<std::int64_t, bool>{a.checkIpNum.value(), hasNetworkDetection.value()}; }),
      needSetup(graph, N{&c.currentProfileId, &currentScriptContent_, &overriddenDns_, &appendSystemDns_},
                [this, &c] {
                  return NeedSetup{c.currentProfileId.value(), currentScriptContent_.value(), overriddenDns_.value(),
                                   appendSystemDns_.value()};
                }),
      autoSetSystemDnsState(graph, N{&isRunning_, &a.realTunEnable, &autoSetSystemDns_},
                            [this, &a] {
                              // The first part needs both a running engine and a TUN that is
                              // really enabled; the second is the user's switch, passed on
                              // unchanged. Watchers thus see a stop or a lost TUN as a change too.
                              return models::VM2<bool, bool>{isRunning_.value() && a.realTunEnable.value(),
                                                             autoSetSystemDns_.value()};
                            }),
      needUpdateGroups(graph, N{&isProxiesPage_, &a.sortNum, &proxiesSortType_},
                       [this, &a] {
                         // The triple changes on leaving the proxies page as well as on entering
                         // it, so a watcher has to look at the first part to tell them apart.
                         return models::VM3<bool, std::int64_t, enums::ProxiesSortType>{
                             isProxiesPage_.value(), a.sortNum.value(), proxiesSortType_.value()};
                       }),
      filterGroupsState([this](const std::string& text) {
        // The key is captured by value because the reference is only certain to live for this
        // call, while the node computes later. The `providers::` prefix selects the free function;
        // the bare name would mean this family.
        return std::make_unique<Computed<models::GroupsState>>(
            graph_, N{&currentGroupsState},
            [this, text] { return providers::filterGroupsState(currentGroupsState.value(), text); });
      }),
      getRealTestUrl([this](const std::optional<std::string>& url) {
        return std::make_unique<Computed<std::string>>(graph_, N{&config.appSetting}, [this, url] {
          // A missing or empty URL falls back to the one in the app settings, and follows it when
          // it changes.
          return url && !url->empty() ? *url : config.appSetting.value().testUrl;
        });
      }),
      realSelectedProxyState([this](const std::string& name) {
        return std::make_unique<Computed<models::SelectedProxyState>>(
            graph_, N{&app.groups, &selectedMap}, [this, name] {
              // Resolves over all groups, not those of the current mode, so a selection can pass
              // through a hidden group.
              return common::computeRealSelectedProxyState(name, app.groups.value(), selectedMap.value());
            });
      }),
      getProxyName([this](const std::string& group) {
        return std::make_unique<Computed<std::optional<std::string>>>(graph_, N{&selectedMap}, [this, group] {
          // The recorded choice as it stands: nothing here checks that the group exists or still
          // has that member.
          const std::string* n = selectedMap.value().find(group);
          return n ? std::optional(*n) : std::nullopt;
        });
      }),
      getSelectedProxyName([this](const std::string& group) {
        return std::make_unique<Computed<std::optional<std::string>>>(
            graph_, N{&getProxyName(group), &app.groups}, [this, group] {
              // The group is looked up on each computation, because the pointer refers into the
              // groups value of that moment.
              const Group* g = models::getGroup(app.groups.value(), group);
              if (g == nullptr) return std::optional<std::string>();
              return std::optional(g->getCurrentSelectedName(getProxyName(group).value().value_or("")));
            });
      }),
      getDelay([this](const DelayKey& key) {
        // Both nodes are fetched first so that they can be listed as sources. The lambda keeps
        // references to them, which relies on the families holding them in place for as long as
        // the delay node lives.
        auto& url = getRealTestUrl(key.testUrl);
        auto& selection = realSelectedProxyState(key.proxyName);
        return std::make_unique<Computed<std::optional<std::int64_t>>>(
            graph_, N{&url, &selection, &app.delayDataSource}, [&url, &selection, this] {
              const auto& s = selection.value();
              // The order is the selection's own URL, then the key's, then the app setting. With
              // none from the selection and none in the key, the setting's URL picks the delay
              // table.
              const std::string& u = s.testUrl && !s.testUrl->empty() ? *s.testUrl : url.value();
              const auto* byName = app.delayDataSource.value().find(u);
              const auto* d = byName ? byName->find(s.proxyName) : nullptr;
              return d ? *d : std::nullopt;
            });
      }),
      getHotKeyAction([this](const enums::HotAction& action) {
        return std::make_unique<Computed<models::HotKeyAction>>(graph_, N{&config.hotKeyActions}, [this, action] {
          return providers::getHotKeyAction(action, config.hotKeyActions.value());
        });
      }),
      proxiesTabState(graph, N{&a.query(enums::QueryTag::proxies), &currentProfile, &proxyCardType_,
                               &getProxiesColumns, &currentGroupsState},
                      [this, &a] {
                        const std::string& text = a.query(enums::QueryTag::proxies).value();
                        models::ProxiesTabState s;
                        // Applies the free function directly, so typing a query does not ask the
                        // family for a node per text.
                        s.groups = providers::filterGroupsState(currentGroupsState.value(), text).value;
                        // Not checked against the filtered groups: the name may belong to a group
                        // that the query has just dropped.
                        s.currentGroupName = currentProfile.value() ? currentProfile.value()->currentGroupName
                                                                    : std::nullopt;
                        s.proxyCardType = proxyCardType_.value();
                        s.columns = getProxiesColumns.value();
                        return s;
                      }) {}

std::string DerivedState::proxyDesc(const models::Proxy& proxy) const {
  // Uses all groups, not those of the current mode. This is a plain call and not a node, so a
  // caller that shows the text must itself watch the groups and the selection.
  return getProxyDesc(proxy, app.groups.value(), selectedMap.value());
}

}  // namespace app::providers
