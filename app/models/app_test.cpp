/*
 * Pins the start values of the runtime state, its layout limits, and the rules by which two states
 * are equal, hash alike and print. The recurring point is that the bounded lists count by identity
 * while maps and plain fields count by value. Tests that need equal states therefore copy one
 * state, which shares its lists, instead of calling `initial` twice.
 */
#include "app/models/app.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/common/base/copy_with.h"

namespace app::models {
namespace {

TEST(AppStateTest, InitialValuesAndViewMode) {
  AppState s = AppState::initial(Brightness::dark, 14);
  EXPECT_EQ(s.pageLabel, enums::PageLabel::dashboard);
  EXPECT_EQ(s.coreStatus, enums::CoreStatus::connecting);
  EXPECT_EQ(s.brightness, Brightness::dark);
  EXPECT_EQ(s.version, 14);
  EXPECT_FALSE(s.runTime);
  EXPECT_FALSE(s.localIp);
  EXPECT_EQ(s.totalTraffic, Traffic{});
  EXPECT_TRUE(s.groups.empty() && s.providers.empty() && s.delayMap.empty() && s.queryMap.empty());
  EXPECT_EQ(s.systemUiOverlayStyle, SystemUiOverlayStyle{});
  ASSERT_TRUE(s.requests && s.logs && s.traffics);
  EXPECT_EQ(s.requests->maxLength(), 1000u);
  EXPECT_EQ(s.logs->maxLength(), 1000u);
  EXPECT_EQ(s.traffics->maxLength(), 30u);
  EXPECT_TRUE(s.requests->empty() && s.logs->empty() && s.traffics->empty());
  // 31 items go into a list of 30: the oldest, with `up` 0, is dropped, so index 0 now holds the
  // one with `up` 1.
  for (int i = 0; i < 31; ++i) s.traffics->add(Traffic{static_cast<double>(i), 0});
  EXPECT_EQ(s.traffics->size(), 30u);
  EXPECT_EQ((*s.traffics)[0].up, 1);
  // The widths sit on and just past each limit. NaN fails both comparisons and so ends up as
  // desktop.
  struct Case {
    double width;
    enums::ViewMode mode;
  } cases[] = {{0, enums::ViewMode::mobile},      {600, enums::ViewMode::mobile},
               {600.5, enums::ViewMode::laptop},  {840, enums::ViewMode::laptop},
               {840.01, enums::ViewMode::desktop}, {std::nan(""), enums::ViewMode::desktop}};
  for (const auto& c : cases) {
    s.viewSize.width = c.width;
    EXPECT_EQ(s.viewMode(), c.mode) << c.width;
  }
}

TEST(AppStateTest, Equality) {
  AppState s;
  s.runTime = 5000;
  s.logs = std::make_shared<common::FixedList<Log>>(1000);
  // `copyWith` edits a copy, so `s` keeps its run time and the two differ. The copy without edits
  // below equals `s` because both point to the same log list.
  const auto stopped = common::copyWith(s, [](AppState& a) { a.runTime.reset(); });
  EXPECT_FALSE(stopped.runTime);
  EXPECT_NE(stopped, s);
  EXPECT_EQ(common::copyWith(s, [](AppState&) {}), s);

  AppState q1, q2;
  // The same delays inserted in a different order: maps compare by content, not by order. The list
  // pointers of both states are still null here and so don't set them apart.
  q1.delayMap = {{"u", {{"a", 1}, {"b", std::nullopt}}}};
  q2.delayMap = {{"u", {{"b", std::nullopt}, {"a", 1}}}};
  EXPECT_EQ(q1, q2);
  // Two separate lists with equal entries are enough to make the states unequal.
  q1.logs = std::make_shared<common::FixedList<Log>>(1000);
  q2.logs = std::make_shared<common::FixedList<Log>>(1000);
  q1.logs->add(Log::app("same"));
  q2.logs->add(Log::app("same"));
  EXPECT_NE(q1, q2);

  // A list changed in place leaves the state equal to the one before; a
  // published copy over the same items makes it unequal.
  const AppState before = q1;
  q1.logs->add(Log::app("more"));
  EXPECT_EQ(q1, before);
  // To make a change to a list visible as a change of state, the list object itself has to be
  // replaced. Both lists hold the same two entries here, yet the states differ.
  const auto published = common::copyWith(q1, [](AppState& a) {
    a.logs = std::make_shared<common::FixedList<Log>>(a.logs->copyWith());
  });
  EXPECT_NE(published, q1);
  EXPECT_EQ(published.logs->size(), q1.logs->size());

  AppState styled;
  styled.systemUiOverlayStyle.statusBarColor = 0xFF000000u;
  EXPECT_NE(styled, AppState{});
}

TEST(AppStateTest, TextFormAndHash) {
  const AppState s = AppState::initial(Brightness::dark, 14);
  const std::string text = s.toString();
  // The expected start stops before the value of `totalTraffic`, whose text form is not pinned
  // here; the check below covers the last field.
  EXPECT_TRUE(text.starts_with("AppState(isInit: false, backBlock: false, pageLabel: PageLabel.dashboard, sortNum: 0, "
                               "viewSize: Size(0.0, 0.0), sideWidth: 0.0, delayMap: {}, groups: [], checkIpNum: 0, "
                               "brightness: Brightness.dark, runTime: null, providers: [], localIp: null, requests: [], "
                               "version: 14, logs: [], traffics: [], totalTraffic: "))
      << text;
  EXPECT_TRUE(text.ends_with(", coreStatus: CoreStatus.connecting)")) << text;
  // Equal states hash alike; the maps' order does not count, the lists' identity does.
  AppState a = s, b = s;
  // `a` and `b` are copies of `s` and share its lists, so the order of the map entries is the only
  // difference between them.
  a.delayMap.set("u", {{"x", 1}, {"y", 2}});
  b.delayMap.set("u", {{"y", 2}, {"x", 1}});
  ASSERT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_EQ(s.hash(), AppState(s).hash());
  AppState other = s;
  // Empty and of the same capacity as the list it replaces, but a different object.
  other.logs = std::make_shared<common::FixedList<Log>>(AppState::kLogsCapacity);
  EXPECT_NE(other, s);
  // Unequal states may in general share a hash; this check and the one on `runTime` pin that the
  // list's identity and the run time feed into it.
  EXPECT_NE(other.hash(), s.hash());
  other = s;
  other.runTime = 5000;
  EXPECT_NE(other.hash(), s.hash());
}

}  // namespace
}  // namespace app::models
