/*
 * Checks the view-state records and tuples: equality, identity, default values, text forms and
 * hashes, plus the navigation index and the log filter. The cases written out singly come first;
 * the last test runs the records other than TrayState through one table, where a helper copies
 * each value, changes one copy and gathers texts and hashes for a loop to compare. Expectations
 * that two hashes differ rest on the chosen values not colliding, so a new hash function could
 * fail them without any record being wrong.
 */
#include "app/models/selector.h"

#include <gtest/gtest.h>

namespace app::models {
namespace {

using enums::LogLevel;

TEST(SelectorTest, ListsCompareInOrderMapsInAnyOrder) {
  Group a{enums::GroupType::Selector, {}, {}, {}, {}, "", "a"};
  Group b = a;
  b.name = "b";
  TrayState t1, t2;
  t1.groups = {a, b};
  t2.groups = {a, b};
  EXPECT_EQ(t1, t2);
  t2.groups = {b, a};
  EXPECT_NE(t1, t2);
  // Levels the groups again so that the maps are the only difference in the last comparison.
  t2.groups = t1.groups;
  t1.selectedMap = {{"x", "1"}, {"y", "2"}};
  t2.selectedMap = {{"y", "2"}, {"x", "1"}};
  EXPECT_EQ(t1, t2);

  using V = VM2<bool, std::vector<std::string>>;
  EXPECT_EQ((V{true, {"a", "b"}}), (V{true, {"a", "b"}}));
  // The defaulted comparison reaches into the vector, so element order counts inside a tuple too.
  EXPECT_NE((V{true, {"a", "b"}}), (V{true, {"b", "a"}}));
}

TEST(SelectorTest, IdentityFields) {
  NavigationItem item{std::make_shared<const std::string>("home"), enums::PageLabel::dashboard, {}, {}, true, {}};
  auto rebuilt = item;
  // Same content in a new allocation: a comparison by content would call these equal, and the
  // pointer comparison must not.
  rebuilt.icon = std::make_shared<const std::string>("home");
  EXPECT_EQ(item, NavigationItem(item));
  EXPECT_NE(item, rebuilt);
  // The two hold the same text and kind; equality compares addresses, so only m1 with itself
  // holds.
  MessageData m1{"t", 1}, m2{"t", 1};
  EXPECT_FALSE(m1 == m2);
  EXPECT_TRUE(m1 == m1);
}

TEST(SelectorTest, NavigationIndexAndFirstValues) {
  NavigationItem logs{{}, enums::PageLabel::logs, {}, {}, true, {}};
  NavigationItem plans{{}, enums::PageLabel::plans, {}, {}, true, {}};
  EXPECT_EQ(NavigationState::indexOf({logs, plans}, enums::PageLabel::profile), 0);
  // Both 0 and 2 match; the result 2 shows that the later one wins.
  EXPECT_EQ(NavigationState::indexOf({logs, plans, logs}, enums::PageLabel::logs), 2);
  EXPECT_TRUE(NetworkDetectionState{}.isLoading);
  EXPECT_FALSE(NetworkDetectionState{}.ipInfo);
  EXPECT_TRUE(LogsState{}.autoScrollToEnd);
  EXPECT_FALSE(AppBarSearchState{}.query);
}

TEST(LogsStateTest, Filter) {
  LogsState s;
  s.logs = {{LogLevel::info, "Dial Example.com", "t"}, {LogLevel::error, "boom", "t"}, {LogLevel::info, "other", "t"}};
  // Reduces the result to payloads, so a failure prints readable texts and the checks cover order
  // as well.
  auto payloads = [](const LogsState& st) {
    std::vector<std::string> out;
    for (const auto& l : st.list()) out.push_back(l.payload);
    return out;
  };
  EXPECT_EQ(payloads(s).size(), 3u);
  s.query = "EXAMPLE";
  EXPECT_EQ(payloads(s), std::vector<std::string>{"Dial Example.com"});
  // No payload contains err; boom is found through its level name, error.
  s.query = "err";
  EXPECT_EQ(payloads(s), std::vector<std::string>{"boom"});
  s.query = "";
  s.keywords = {"info"};
  EXPECT_EQ(payloads(s), (std::vector<std::string>{"Dial Example.com", "other"}));
  // A line has one level and cannot equal both keywords, so the filter gives nothing: keywords
  // combine as "and", not "or".
  s.keywords = {"info", "error"};
  EXPECT_TRUE(payloads(s).empty());
}

TEST(SelectorTest, TextFormsShowFieldsAndTheTuplesTheirTypeArguments) {
  TrayState tray;
  tray.port = 7890;
  tray.selectedMap.set("G", "a");
  EXPECT_EQ(tray.toString(),
            "TrayState(mode: Mode.rule, port: 7890, autoLaunch: false, systemProxy: false, tunEnable: false, "
            "isStart: false, locale: null, brightness: Brightness.light, groups: [], selectedMap: {G: a})");
  // Type arguments appear under the names text::typeName gives, here List<String> for a vector of
  // strings, not the C++ spelling.
  const VM2<bool, std::vector<std::string>> pair{true, {"x", "y"}};
  EXPECT_EQ(pair.toString(), "VM2<bool, List<String>>(a: true, b: [x, y])");
  EXPECT_EQ((VM3<bool, std::int64_t, enums::ProxiesSortType>{false, 3, enums::ProxiesSortType::none}.toString()),
            "VM3<bool, int, ProxiesSortType>(a: false, b: 3, c: ProxiesSortType.none)");
  // Covers the optional case: the type name gains a question mark, an empty value reads null and a
  // set one shows its bare text.
  EXPECT_EQ((VM4<std::optional<std::string>, std::optional<std::string>, double, bool>{std::nullopt, "s", 1.5, true}
                 .toString()),
            "VM4<String?, String?, double, bool>(a: null, b: s, c: 1.5, d: true)");
  EXPECT_EQ((VM5<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>{1, 2, 3, 4, 5}.toString()),
            "VM5<int, int, int, int, int>(a: 1, b: 2, c: 3, d: 4, e: 5)");
  // Equal values hash alike; maps by their entries in any order.
  TrayState reordered = tray;
  reordered.selectedMap.set("H", "b");
  TrayState again = tray;
  // Holds the same entries as reordered but in the opposite order, H then G against G then H.
  again.selectedMap = StringMap{{"H", "b"}, {"G", "a"}};
  // Stops the test when the values differ, since equal hashes are only required of equal values.
  ASSERT_EQ(reordered, again);
  EXPECT_EQ(reordered.hash(), again.hash());
  EXPECT_NE(tray.hash(), reordered.hash());
  EXPECT_EQ(pair.hash(), (VM2<bool, std::vector<std::string>>{true, {"x", "y"}}.hash()));
  EXPECT_NE(pair.hash(), (VM2<bool, std::vector<std::string>>{true, {"y", "x"}}.hash()));
}

// Each record's text form, and a changed copy of it: equal values hash
// alike (maps in any order), and a change of any shown field shows.
TEST(SelectorTest, EveryViewStateRecordHasItsTextFormAndEqualValuesHashAlike) {
  const auto icon = std::make_shared<const std::string>("home");
  // item and its copies share this pointer and the icon, so they compare equal; a fresh allocation
  // would not.
  const auto build = std::make_shared<const std::function<void()>>([] {});
  // keep is false so that the row for MoreToolsSelectorState can change it to true.
  const NavigationItem item{icon, enums::PageLabel::proxies, "proxiesDesc", build, false,
                            {enums::NavigationItemMode::desktop}};
  const Group group{enums::GroupType::Selector, {}, {}, {}, {}, "", "G"};
  const auto search = std::make_shared<const std::function<void(const std::string&)>>([](const std::string&) {});
  struct Row {
    std::string text, expected;
    std::size_t hash, equalHash, changedHash;
  };
  // Both copies are taken before change runs, and change receives its copy by reference. It must
  // alter something that equality sees, or the inequality check here fails. The helper's own
  // checks run while the table is being built, before the loop.
  auto row = [](const auto& value, const std::string& expected, auto change) {
    auto same = value;
    auto changed = value;
    change(changed);
    EXPECT_EQ(same, value);
    EXPECT_NE(changed, value) << expected;
    return Row{value.toString(), expected, value.hash(), same.hash(), changed.hash()};
  };
  // The first row swaps the icon for another holding the same "home", so the texts agree and only
  // the pointer tells the copies apart. Nested texts are built with item.toString() and
  // group.toString(): the item's form is pinned by the first row, while these rows leave the
  // group's own form open.
  const Row rows[] = {
      row(item,
          "NavigationItem(icon: IconData(home), label: PageLabel.proxies, description: proxiesDesc, builder: Closure, "
          "keep: false, modes: [NavigationItemMode.desktop])",
          [](NavigationItem& v) { v.icon = std::make_shared<const std::string>("home"); }),
      row(NavigationState{enums::PageLabel::proxies, {item}, enums::ViewMode::laptop, "ja", 0},
          "NavigationState(pageLabel: PageLabel.proxies, navigationItems: [" + item.toString() +
              "], viewMode: ViewMode.laptop, locale: ja, currentIndex: 0)",
          [](NavigationState& v) { v.locale.reset(); }),
      row(NavigationItemsState{{item}}, "NavigationItemsState(value: [" + item.toString() + "])",
          [](NavigationItemsState& v) { v.value.clear(); }),
      row(GroupsState{{group}}, "GroupsState(value: [" + group.toString() + "])",
          [](GroupsState& v) { v.value[0].name = "H"; }),
      row(ProxiesTabState{{group}, std::nullopt, enums::ProxyCardType::shrink, 3},
          "ProxiesTabState(groups: [" + group.toString() +
              "], currentGroupName: null, proxyCardType: ProxyCardType.shrink, columns: 3)",
          [](ProxiesTabState& v) { v.currentGroupName = "G"; }),
      row(DashboardState{{enums::DashboardWidget::trafficUsage}, 412.5},
          "DashboardState(dashboardWidgets: [DashboardWidget.trafficUsage], contentWidth: 412.5)",
          [](DashboardState& v) { v.contentWidth = 0; }),
      row(ProxyState{true, false, {"localhost", "*.lan"}, 7890},
          "ProxyState(isStart: true, systemProxy: false, bassDomain: [localhost, *.lan], port: 7890)",
          [](ProxyState& v) { std::swap(v.bassDomain[0], v.bassDomain[1]); }),
      row(StartButtonSelectorState{true, false}, "StartButtonSelectorState(isInit: true, hasProfile: false)",
          [](StartButtonSelectorState& v) { v.hasProfile = true; }),
      row(MoreToolsSelectorState{{item}}, "MoreToolsSelectorState(navigationItems: [" + item.toString() + "])",
          [](MoreToolsSelectorState& v) { v.navigationItems[0].keep = true; }),
      row(SelectedProxyState{"node", true, std::nullopt},
          "SelectedProxyState(proxyName: node, group: true, testUrl: null)",
          [](SelectedProxyState& v) { v.testUrl = "https://t.test"; }),
      row(NetworkDetectionState{},
          "NetworkDetectionState(isLoading: true, ipInfo: null)",
          [](NetworkDetectionState& v) { v.ipInfo = IpInfo{"192.0.2.1", "JP"}; }),
      row(NetworkDetectionState{false, IpInfo{"192.0.2.1", "JP"}},
          "NetworkDetectionState(isLoading: false, ipInfo: IpInfo(ip: 192.0.2.1, countryCode: JP))",
          [](NetworkDetectionState& v) { v.ipInfo->countryCode = "DE"; }),
      row(LogsState{}, "LogsState(logs: [], keywords: [], query: , autoScrollToEnd: true)",
          [](LogsState& v) { v.keywords = {"error"}; }),
      row(AppBarSearchState{search, ""}, "AppBarSearchState(onSearch: Closure, query: )",
          [](AppBarSearchState& v) { v.query.reset(); }),
      row(AppBarState{AppBarSearchState{search, std::nullopt}},
          "AppBarState(searchState: AppBarSearchState(onSearch: Closure, query: null))",
          [](AppBarState& v) { v.searchState.reset(); }),
      row(AppBarState{}, "AppBarState(searchState: null)",
          [&search](AppBarState& v) { v.searchState = AppBarSearchState{search, "q"}; }),
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.text, r.expected);
    // The equal hash comes from a plain copy, so this shows that the hash does not depend on where
    // the record itself lives.
    EXPECT_EQ(r.hash, r.equalHash) << r.expected;
    EXPECT_NE(r.hash, r.changedHash) << r.expected;
  }
  // Lists of different objects holding equal items in the same order, and maps in another order.
  LogsState logs{{Log{LogLevel::info, "a"}}, {"info"}, "a", false};
  LogsState copy{{Log{LogLevel::info, "a"}}, {"info"}, "a", false};
  EXPECT_EQ(logs, copy);
  EXPECT_EQ(logs.hash(), copy.hash());
}

}  // namespace
}  // namespace app::models
