/*
 * Checks how a group name is resolved through nested choices to one proxy, which test URL that
 * proxy's delay is read under, and how group members are sorted. Each test builds its own groups,
 * choices and delays, so they share no state; `names` reduces a sorted group to plain strings for
 * comparison.
 */
#include "app/common/compute.h"

#include <gtest/gtest.h>

namespace app::common {
namespace {

using enums::GroupType;
using models::Group;
using models::Proxy;

// Members are plain proxies even when they bear a group's name; nesting comes from another entry
// in the list of groups with that name, as T is inside S.
Group group(std::string name, GroupType type, std::vector<std::string> members, std::optional<std::string> now = {},
            std::optional<std::string> testUrl = {}) {
  Group g;
  g.name = std::move(name);
  g.type = type;
  for (auto& m : members) g.all.push_back(Proxy{m, "Shadowsocks", std::nullopt});
  g.now = std::move(now);
  g.testUrl = std::move(testUrl);
  return g;
}

std::vector<std::string> names(const Group& g) {
  std::vector<std::string> out;
  for (const auto& p : g.all) out.push_back(p.name);
  return out;
}

TEST(ComputeTest, RealSelectedProxyState) {
  const std::vector<Group> groups = {
      group("S", GroupType::Selector, {"T", "N2"}, std::nullopt, "https://u.test/s"),
      group("T", GroupType::URLTest, {"N", "N2"}, "N"),
      group("Empty", GroupType::Selector, {"N"}),
      group("Auto", GroupType::URLTest, {"N", "N2"}, ""),
      group("Pinned", GroupType::Selector, {"N2"}, std::nullopt, "https://u.test/p"),
  };
  // S goes to T by this map; T has no entry, and its `now` gives N. Auto's `now` is empty, so its
  // N2 comes from here.
  const models::StringMap selected = {{"S", "T"}, {"Auto", "N2"}, {"Pinned", "N2"}};
  // Empty has neither a choice nor a `now`, so it stands for itself and not for its member N.
  // Pinned keeps its URL because N2 is no group.
  struct Case {
    const char* name;
    SelectedProxyState want;
  } cases[] = {
      {"", {"", false, std::nullopt}},
      {"N", {"N", true, std::nullopt}},
      // S's test URL is replaced by T's none
      {"S", {"N", true, std::nullopt}},
      {"Empty", {"Empty", true, std::nullopt}},
      {"Auto", {"N2", true, std::nullopt}},
      {"Pinned", {"N2", true, "https://u.test/p"}},
  };
  for (const auto& c : cases) EXPECT_EQ(computeRealSelectedProxyState(c.name, groups, selected), c.want) << c.name;
}

TEST(ComputeTest, StopsOnACycleOfChoices) {
  const std::vector<Group> groups = {
      group("A", GroupType::Selector, {"B"}),
      group("B", GroupType::Selector, {"A"}),
      group("C", GroupType::Selector, {"C"}),
  };
  const models::StringMap selected = {{"A", "B"}, {"B", "A"}, {"C", "C"}};
  // A leads to B and back, and the walk ends on the name it started from.
  EXPECT_EQ(computeRealSelectedProxyState("A", groups, selected).proxyName, "A");
  EXPECT_EQ(computeRealSelectedProxyState("C", groups, selected).proxyName, "C");
  EXPECT_EQ(computeProxyDelayState({}, groups, "A", selected, "u").delay, 0);
}

TEST(ComputeTest, ProxyDelayUsesTheLastGroupsUrl) {
  const std::vector<Group> groups = {group("G", GroupType::Selector, {"N"}, "N", "https://g.test")};
  const DelayMap delays = {{"https://g.test", {{"N", 120}}}, {"https://d.test", {{"N", 50}, {"M", std::nullopt}}}};
  // G's own URL wins over the one passed in, so N reads 120 through G and 50 when asked for by its
  // own name.
  EXPECT_EQ(computeProxyDelayState(delays, groups, "G", {}, "https://d.test"), (models::DelayState{120, true}));
  EXPECT_EQ(computeProxyDelayState(delays, groups, "N", {}, "https://d.test"), (models::DelayState{50, true}));
  // An entry without a value, as M has, and a URL without entries both read as 0.
  EXPECT_EQ(computeProxyDelayState(delays, groups, "M", {}, "https://d.test").delay, 0);
  EXPECT_EQ(computeProxyDelayState(delays, groups, "N", {}, "https://none.test").delay, 0);
}

TEST(ComputeTest, SortsEveryGroupIntoANewList) {
  const std::string url = "https://d.test";
  const std::vector<Group> groups = {
      group("G", GroupType::Selector, {"slow", "failed", "a", "B", "untested", "fast"}),
  };
  const DelayMap delays = {{url, {{"slow", 300}, {"fast", 20}, {"failed", -1}, {"a", 100}, {"B", 100}}}};

  const auto none = computeSort(url, delays, groups, {}, enums::ProxiesSortType::none);
  EXPECT_EQ(none, groups);

  const auto byName = computeSort(url, delays, groups, {}, enums::ProxiesSortType::name);
  // Upper case sorts before lower case, so B precedes a.
  EXPECT_EQ(names(byName[0]), (std::vector<std::string>{"B", "a", "failed", "fast", "slow", "untested"}));

  auto byDelay = names(computeSort(url, delays, groups, {}, enums::ProxiesSortType::delay)[0]);
  ASSERT_EQ(byDelay.size(), 6u);
  EXPECT_EQ(byDelay[0], "fast");
  EXPECT_TRUE((byDelay[1] == "a" && byDelay[2] == "B") || (byDelay[1] == "B" && byDelay[2] == "a"));
  EXPECT_EQ(byDelay[3], "slow");
  // A plain numeric sort would put the -1 of the failed member first; it belongs last, after the
  // member with no entry.
  EXPECT_EQ(byDelay[4], "untested");
  EXPECT_EQ(byDelay[5], "failed");
}

}  // namespace
}  // namespace app::common
