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
  t2.groups = t1.groups;
  t1.selectedMap = {{"x", "1"}, {"y", "2"}};
  t2.selectedMap = {{"y", "2"}, {"x", "1"}};
  EXPECT_EQ(t1, t2);

  using V = VM2<bool, std::vector<std::string>>;
  EXPECT_EQ((V{true, {"a", "b"}}), (V{true, {"a", "b"}}));
  EXPECT_NE((V{true, {"a", "b"}}), (V{true, {"b", "a"}}));
}

TEST(SelectorTest, IdentityFields) {
  NavigationItem item{std::make_shared<const std::string>("home"), enums::PageLabel::dashboard, {}, {}, true, {}};
  auto rebuilt = item;
  rebuilt.icon = std::make_shared<const std::string>("home");
  EXPECT_EQ(item, NavigationItem(item));
  EXPECT_NE(item, rebuilt);
  MessageData m1{"t", 1}, m2{"t", 1};
  EXPECT_FALSE(m1 == m2);
  EXPECT_TRUE(m1 == m1);
}

TEST(SelectorTest, NavigationIndexAndFirstValues) {
  NavigationItem logs{{}, enums::PageLabel::logs, {}, {}, true, {}};
  NavigationItem plans{{}, enums::PageLabel::plans, {}, {}, true, {}};
  EXPECT_EQ(NavigationState::indexOf({logs, plans}, enums::PageLabel::profile), 0);
  EXPECT_EQ(NavigationState::indexOf({logs, plans, logs}, enums::PageLabel::logs), 2);
  EXPECT_TRUE(NetworkDetectionState{}.isLoading);
  EXPECT_FALSE(NetworkDetectionState{}.ipInfo);
  EXPECT_TRUE(LogsState{}.autoScrollToEnd);
  EXPECT_FALSE(AppBarSearchState{}.query);
}

TEST(LogsStateTest, Filter) {
  LogsState s;
  s.logs = {{LogLevel::info, "Dial Example.com", "t"}, {LogLevel::error, "boom", "t"}, {LogLevel::info, "other", "t"}};
  auto payloads = [](const LogsState& st) {
    std::vector<std::string> out;
    for (const auto& l : st.list()) out.push_back(l.payload);
    return out;
  };
  EXPECT_EQ(payloads(s).size(), 3u);
  s.query = "EXAMPLE";
  EXPECT_EQ(payloads(s), std::vector<std::string>{"Dial Example.com"});
  s.query = "err";
  EXPECT_EQ(payloads(s), std::vector<std::string>{"boom"});
  s.query = "";
  s.keywords = {"info"};
  EXPECT_EQ(payloads(s), (std::vector<std::string>{"Dial Example.com", "other"}));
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
  const VM2<bool, std::vector<std::string>> pair{true, {"x", "y"}};
  EXPECT_EQ(pair.toString(), "VM2<bool, List<String>>(a: true, b: [x, y])");
  EXPECT_EQ((VM3<bool, std::int64_t, enums::ProxiesSortType>{false, 3, enums::ProxiesSortType::none}.toString()),
            "VM3<bool, int, ProxiesSortType>(a: false, b: 3, c: ProxiesSortType.none)");
  EXPECT_EQ((VM4<std::optional<std::string>, std::optional<std::string>, double, bool>{std::nullopt, "s", 1.5, true}
                 .toString()),
            "VM4<String?, String?, double, bool>(a: null, b: s, c: 1.5, d: true)");
  EXPECT_EQ((VM5<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>{1, 2, 3, 4, 5}.toString()),
            "VM5<int, int, int, int, int>(a: 1, b: 2, c: 3, d: 4, e: 5)");
  // Equal values hash alike; maps by their entries in any order.
  TrayState reordered = tray;
  reordered.selectedMap.set("H", "b");
  TrayState again = tray;
  again.selectedMap = StringMap{{"H", "b"}, {"G", "a"}};
  ASSERT_EQ(reordered, again);
  EXPECT_EQ(reordered.hash(), again.hash());
  EXPECT_NE(tray.hash(), reordered.hash());
  EXPECT_EQ(pair.hash(), (VM2<bool, std::vector<std::string>>{true, {"x", "y"}}.hash()));
  EXPECT_NE(pair.hash(), (VM2<bool, std::vector<std::string>>{true, {"y", "x"}}.hash()));
}

}  // namespace
}  // namespace app::models
