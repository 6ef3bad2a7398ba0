/*
 * Checks how stored settings and live app values become what the screens read, first through plain
 * functions and then through live nodes. The DerivedRulesTest cases pass literal groups, widths
 * and delays, so they need no application object. The DerivedStateTest cases build an AppProviders
 * on a GlobalState, write through the notifiers in config and app, and read the results from the
 * nodes in state. Many of them also count the changed signal, because a node that signals too
 * often or not at all is as wrong as one with a wrong value.
 */
#include "app/providers/state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/common/test_application.h"
#include "app/providers/providers.h"

namespace app::providers {
namespace {

using enums::Mode;
using models::Group;

models::Proxy proxy(std::string name, std::string type = "Shadowsocks") { return {std::move(name), std::move(type), {}}; }

// The hidden flag has three states: false, true and absent. The default is false because a group
// with an absent flag is left out in rule mode, just like a hidden one.
Group group(std::string name, std::vector<std::string> members, std::optional<bool> hidden = false,
            enums::GroupType type = enums::GroupType::Selector) {
  Group g;
  g.name = std::move(name);
  g.type = type;
  g.hidden = hidden;
  for (auto& m : members) g.all.push_back(proxy(m));
  return g;
}

// Keeps the order of the groups, so comparing the result with a vector checks the order as well as
// the names.
std::vector<std::string> names(const models::GroupsState& s) {
  std::vector<std::string> out;
  for (const auto& g : s.value) out.push_back(g.name);
  return out;
}

std::vector<std::string> members(const Group& g) {
  std::vector<std::string> out;
  for (const auto& p : g.all) out.push_back(p.name);
  return out;
}

TEST(DerivedRulesTest, CurrentGroupsFollowTheMode) {
  // One group for each case: the exact name GLOBAL, a name that only contains it in lower case, a
  // plain group, a hidden one and one whose flag is absent.
  const std::vector<Group> groups = {group("GLOBAL", {"DIRECT", "A", "REJECT"}), group("my-global", {"REJECT", "B"}),
                                     group("Proxy", {"A"}), group("Hidden", {"A"}, true),
                                     group("Unknown", {"A"}, std::nullopt)};
  EXPECT_TRUE(currentGroupsState(Mode::direct, groups).value.empty());

  // Global mode keeps all five groups, hidden or not, but strips the built-in choices from the
  // first two: {DIRECT, A, REJECT} becomes {A}.
  const auto global = currentGroupsState(Mode::global, groups);
  EXPECT_EQ(names(global), (std::vector<std::string>{"GLOBAL", "my-global", "Proxy", "Hidden", "Unknown"}));
  EXPECT_EQ(members(global.value[0]), std::vector<std::string>{"A"});
  EXPECT_EQ(members(global.value[1]), std::vector<std::string>{"B"});

  // Rule mode drops GLOBAL and both groups whose flag is not false. The group my-global stays, so
  // the name is not matched as a case-blind substring.
  EXPECT_EQ(names(currentGroupsState(Mode::rule, groups)), (std::vector<std::string>{"my-global", "Proxy"}));
}

TEST(DerivedRulesTest, SearchKeepsMatchingMembersAndColumnsFollowTheWidth) {
  const models::GroupsState current{{group("G1", {"HK-1", "hk2", "US"}), group("G2", {"JP"})}};
  // The query matches HK-1 and hk2, so case is ignored. G2 has no match and goes away as a whole
  // instead of staying as an empty group.
  const auto found = filterGroupsState(current, "hk");
  ASSERT_EQ(names(found), std::vector<std::string>{"G1"});
  EXPECT_EQ(members(found.value[0]), (std::vector<std::string>{"HK-1", "hk2"}));
  EXPECT_EQ(filterGroupsState(current, ""), current);

  using L = enums::ProxiesLayout;
  // The layout matters only at the narrow width: 601 gives 2 columns for all three layouts, while
  // 400 gives 1, 2 or 3.
  for (auto layout : {L::loose, L::standard, L::tight}) EXPECT_EQ(getProxiesColumns(601, layout), 2);
  EXPECT_EQ(getProxiesColumns(400, L::loose), 1);
  EXPECT_EQ(getProxiesColumns(400, L::standard), 2);
  EXPECT_EQ(getProxiesColumns(400, L::tight), 3);
}

TEST(DerivedRulesTest, NavigationItemsByLayout) {
  const models::NavigationItemsState all{navigationItems(true, false)};
  auto labels = [](const std::vector<models::NavigationItem>& items) {
    std::vector<enums::PageLabel> out;
    for (const auto& i : items) out.push_back(i.label);
    return out;
  };
  using P = enums::PageLabel;
  // The limit belongs to the narrow side: 600 still gives the short list, and half a unit more
  // adds logs.
  EXPECT_EQ(labels(currentNavigationItems(600, all).value), (std::vector<P>{P::dashboard, P::plans, P::profile}));
  EXPECT_EQ(labels(currentNavigationItems(600.5, all).value),
            (std::vector<P>{P::dashboard, P::logs, P::plans, P::profile}));
  // The page logs changes places with the layout. The narrow bar leaves it out, so the mobile
  // tools list has to offer it or the page could not be reached from either.
  EXPECT_EQ(labels(moreToolsSelector(enums::ViewMode::desktop, all).navigationItems), std::vector<P>{P::resources});
  EXPECT_EQ(labels(moreToolsSelector(enums::ViewMode::mobile, all).navigationItems),
            (std::vector<P>{P::resources, P::logs}));
  // The page resources is not in the narrow list, and a missing label gives index 0, so the first
  // item is selected.
  EXPECT_EQ(models::NavigationState::indexOf(currentNavigationItems(600, all).value, P::resources), 0);
}

TEST(DerivedRulesTest, DescriptionsDelaysAndHotKeys) {
  Group s = group("S", {"G", "N"});
  s.testUrl = "http://own";
  const std::vector<Group> groups = {group("G", {}, false, enums::GroupType::URLTest), s};
  // Only G is found in groups, and it gets a name in brackets after its type. The proxies n and X
  // are not there and keep the bare type, even though X has a group's type.
  EXPECT_EQ(getProxyDesc(proxy("n"), groups, {}), "Shadowsocks");
  EXPECT_EQ(getProxyDesc(proxy("G", "URLTest"), groups, {}), "URLTest(G)");
  EXPECT_EQ(getProxyDesc(proxy("X", "Selector"), groups, {}), "Selector");

  models::StringMap selected;
  selected.set("S", "N");
  models::DelayMap delays;
  common::OrderedMap<std::string, std::optional<std::int64_t>> own;
  own.set("N", 42);
  delays.set("http://own", own);
  // The last group passed has its own test URL: the delay is read there.
  EXPECT_EQ(getDelay("S", "http://default", delays, groups, selected), 42);
  EXPECT_EQ(getDelay("nobody", "http://default", delays, groups, selected), std::nullopt);
  EXPECT_EQ(getSelectedProxyName("S", groups, selected), "N");
  EXPECT_EQ(getSelectedProxyName("none", groups, selected), std::nullopt);

  // An action without a saved hot key still gives a usable record: it carries the action, no key
  // and no modifiers.
  const auto fresh = getHotKeyAction(enums::HotAction::tun, {});
  EXPECT_EQ(fresh.action, enums::HotAction::tun);
  EXPECT_FALSE(fresh.key);
  EXPECT_TRUE(fresh.modifiers.empty());
}

// Gives each test its own application, global state and providers, so no setting leaks from one
// test to the next. The short accessors return references into p_ and are valid only while it
// lives.
class DerivedStateTest : public ::testing::Test {
 protected:
  DerivedStateTest() : global_(state::Services{}) {
    // The app state is set before the providers are built on global_. Holding p_ by pointer makes
    // this order possible, as a direct member would be built before the constructor body runs.
    global_.appState = models::AppState::initial(models::Brightness::light, 14);
    p_ = std::make_unique<AppProviders>(global_);
  }
  DerivedState& s() { return p_->state; }
  ConfigNotifiers& c() { return p_->config; }
  AppNotifiers& a() { return p_->app; }

  // Counts the signals sent while change runs. The connection is direct and is cut right
  // afterwards, so a signal sent later from the event loop is not counted.
  template <class T>
  int countChanges(common::Computed<T>& node, const std::function<void()>& change) {
    int told = 0;
    auto conn = QObject::connect(&node, &common::StateNode::changed, [&] { ++told; });
    change();
    QObject::disconnect(conn);
    return told;
  }
  // The lambda takes the record by value, so f edits a copy, and the whole edited record goes back
  // to updateState.
  void patch(const std::function<void(models::KorvoConfig&)>& f) {
    c().patchKorvoConfig.updateState([&](models::KorvoConfig k) {
      f(k);
      return std::optional(k);
    });
  }

  // The order of these members matters: they are destroyed from the bottom up, so the providers go
  // before the global state they are built on, and the application goes last.
  common::TestApplication qt_;
  state::GlobalState global_;
  std::unique_ptr<AppProviders> p_;
};

TEST_F(DerivedStateTest, TrayStateChangesOncePerChangeOfTheOverlay) {
  // The groups are set before the counting starts, so their own signal is not part of the expected
  // 1.
  a().groups.setValue({group("GLOBAL", {"A"}), group("P", {"A"})});
  // The tray reads the overlay directly and through the current groups; one change, one signal.
  EXPECT_EQ(countChanges(s().trayState, [&] { patch([](auto& k) { k.mode = Mode::global; }); }), 1);
  EXPECT_EQ(s().trayState.value().groups.size(), 2u);
  EXPECT_EQ(s().trayState.value().mode, Mode::global);
  // Counting recomputations is stricter than counting signals: a node that ran again and found an
  // equal value would send no signal but would still raise this number.
  const auto recomputed = p_->graph.recomputations();
  patch([](auto& k) { k.mode = Mode::global; });  // equal overlay: nothing runs
  EXPECT_EQ(p_->graph.recomputations(), recomputed);
}

TEST_F(DerivedStateTest, PortsReachOnlyTheValuesThatReadThem) {
  // The two patches use different ports, 7899 and then 7898, so the second one is a real change
  // and its 0 is not just the result of an equal write.
  EXPECT_EQ(countChanges(s().updateParams, [&] { patch([](auto& k) { k.socksPort = 7899; }); }), 0);
  EXPECT_EQ(countChanges(s().proxyState, [&] { patch([](auto& k) { k.socksPort = 7898; }); }), 0);
  int params = 0, proxy = 0, tray = 0;
  QObject::connect(&s().updateParams, &common::StateNode::changed, [&] { ++params; });
  QObject::connect(&s().proxyState, &common::StateNode::changed, [&] { ++proxy; });
  QObject::connect(&s().trayState, &common::StateNode::changed, [&] { ++tray; });
  // One patch is watched by three counters at once, which shows that mixedPort reaches each of the
  // three values exactly once.
  patch([](auto& k) { k.mixedPort = 7999; });
  EXPECT_EQ(std::tuple(params, proxy, tray), std::tuple(1, 1, 1));
  EXPECT_EQ(s().proxyState.value().port, 7999);
  EXPECT_EQ(s().updateParams.value().tun.autoRoute, true);
}

TEST_F(DerivedStateTest, NeedSetupFollowsTheDnsOnlyWhileItIsOverridden) {
  // Negating the field guarantees a real change. The same flip is expected to give 0 signals here
  // and 1 after the override is switched on.
  EXPECT_EQ(countChanges(s().needSetup, [&] { patch([](auto& k) { k.dns.preferH3 = !k.dns.preferH3; }); }), 0);
  EXPECT_EQ(countChanges(s().needSetup, [&] { c().overrideDns.setValue(true); }), 1);
  EXPECT_TRUE(s().needSetup.value().c);
  EXPECT_EQ(countChanges(s().needSetup, [&] { patch([](auto& k) { k.dns.preferH3 = !k.dns.preferH3; }); }), 1);
  EXPECT_EQ(countChanges(s().needSetup, [&] { c().overrideDns.setValue(false); }), 1);
  EXPECT_FALSE(s().needSetup.value().c);
  EXPECT_EQ(countChanges(s().needSetup, [&] { c().currentProfileId.setValue("p"); }), 1);
}

TEST_F(DerivedStateTest, DashboardColumnsAndTheProxiesTab) {
  a().viewSize.setValue({800, 600});
  a().sideWidth.setValue(199);
  // The content width is what the side bar leaves over: 800 - 199 = 601.
  EXPECT_EQ(s().contentWidth.value(), 601);
  EXPECT_EQ(s().dashboardState.value().contentWidth, 601);
  EXPECT_EQ(s().dashboardState.value().dashboardWidgets, c().appSetting.value().dashboardWidgets);
  EXPECT_EQ(s().getProxiesColumns.value(), 2);
  c().proxiesStyleSetting.update([](models::ProxiesStyle st) {
    st.layout = enums::ProxiesLayout::tight;
    return st;
  });
  // The tight layout alone would still give 2 columns at 601. The wider side bar leaves 800 - 400
  // = 400, where tight gives 3.
  a().sideWidth.setValue(400);
  EXPECT_EQ(s().getProxiesColumns.value(), 3);

  models::Profile prof;
  prof.id = "p";
  prof.currentGroupName = "Proxy";
  prof.selectedMap.set("Proxy", "B");
  // The tab's group name and the selected map come from the current profile, so the profile has to
  // be stored and also made current.
  c().profiles.setProfile(prof);
  c().currentProfileId.setValue("p");
  a().groups.setValue({group("GLOBAL", {"A"}), group("Proxy", {"A", "B"})});
  const auto& tab = s().proxiesTabState.value();
  EXPECT_EQ(tab.columns, 3);
  EXPECT_EQ(tab.currentGroupName, "Proxy");
  // GLOBAL is filtered out here as in rule mode, which leaves one of the two groups.
  ASSERT_EQ(tab.groups.size(), 1u);
  EXPECT_EQ(tab.groups[0].name, "Proxy");
  EXPECT_EQ(s().selectedMap.value(), prof.selectedMap);
  EXPECT_EQ(s().getSelectedProxyName("Proxy").value(), "B");
  EXPECT_TRUE(s().startButtonSelectorState.value().hasProfile);
}

TEST_F(DerivedStateTest, TriggersOfTheNetworkCheckAndTheSystemDns) {
  EXPECT_FALSE(s().checkIp.value().b);  // the default dashboard has no network-detection card
  c().appSetting.update([](models::AppSettingProps st) {
    st.dashboardWidgets.push_back(enums::DashboardWidget::networkDetection);
    return st;
  });
  EXPECT_TRUE(s().checkIp.value().b);
  EXPECT_EQ(countChanges(s().checkIp, [&] { a().checkIpNum.add(); }), 1);
  // Other settings of the application leave the trigger alone.
  EXPECT_EQ(countChanges(s().checkIp, [&] {
              c().appSetting.update([](models::AppSettingProps st) {
                st.openLogs = !st.openLogs;
                return st;
              });
            }),
            0);

  a().realTunEnable.setValue(true);
  EXPECT_FALSE(s().autoSetSystemDnsState.value().a);  // stopped: false even with TUN in force
  a().runTime.setValue(10);
  EXPECT_TRUE(s().autoSetSystemDnsState.value().a);
  // Going from 10 to 20 sends no signal, because the node depends on whether the app runs and not
  // on how long it has been running.
  EXPECT_EQ(countChanges(s().autoSetSystemDnsState, [&] { a().runTime.setValue(20); }), 0);

  EXPECT_EQ(countChanges(s().needUpdateGroups, [&] { a().currentPageLabel.setValue(enums::PageLabel::proxies); }), 1);
  // An empty URL and an absent one both fall back to the URL in the app settings, while a given
  // URL is returned unchanged.
  EXPECT_EQ(s().getRealTestUrl(std::string()).value(), c().appSetting.value().testUrl);
  EXPECT_EQ(s().getRealTestUrl(std::nullopt).value(), c().appSetting.value().testUrl);
  EXPECT_EQ(s().getRealTestUrl(std::string("http://x")).value(), "http://x");
}

TEST_F(DerivedStateTest, ConfigStateIsTheRecordInForce) {
  // The changes go through two different notifiers, so the comparison shows that both are mirrored
  // into the global record.
  c().overrideDns.setValue(true);
  c().vpnSetting.update([](models::VpnProps v) {
    v.ipv6 = false;
    return v;
  });
  EXPECT_EQ(s().configState.value(), global_.config);
  models::Config replaced;
  replaced.currentProfileId = "z";
  // Replacing the whole record sends one signal, not one for each field that differs.
  EXPECT_EQ(countChanges(s().configState, [&] { global_.replaceConfig(replaced); }), 1);
  EXPECT_EQ(s().configState.value(), replaced);
}

}  // namespace
}  // namespace app::providers
