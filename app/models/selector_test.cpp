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

}  // namespace
}  // namespace app::models
