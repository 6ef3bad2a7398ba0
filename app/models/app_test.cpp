#include "app/models/app.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/common/copy_with.h"

namespace app::common {
template <class T>
class FixedList {};  // stands in for the bounded list: only its identity matters here
}  // namespace app::common

namespace app::models {
namespace {

TEST(AppStateTest, InitialValuesAndViewMode) {
  AppState s;
  EXPECT_EQ(s.pageLabel, enums::PageLabel::dashboard);
  EXPECT_EQ(s.coreStatus, enums::CoreStatus::connecting);
  EXPECT_FALSE(s.runTime);
  EXPECT_FALSE(s.localIp);
  EXPECT_EQ(s.totalTraffic, Traffic{});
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
  s.logs = std::make_shared<common::FixedList<Log>>();
  const auto stopped = common::copyWith(s, [](AppState& a) { a.runTime.reset(); });
  EXPECT_FALSE(stopped.runTime);
  EXPECT_NE(stopped, s);
  EXPECT_EQ(common::copyWith(s, [](AppState&) {}), s);

  AppState q1, q2;
  q1.delayMap = {{"u", {{"a", 1}, {"b", std::nullopt}}}};
  q2.delayMap = {{"u", {{"b", std::nullopt}, {"a", 1}}}};
  EXPECT_EQ(q1, q2);
  q1.logs = std::make_shared<common::FixedList<Log>>();
  q2.logs = std::make_shared<common::FixedList<Log>>();
  EXPECT_NE(q1, q2);
}

}  // namespace
}  // namespace app::models
