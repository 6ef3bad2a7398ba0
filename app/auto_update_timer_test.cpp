/*
 * Steps the timer through two passes on a virtual clock, with completers that let the test choose
 * when each pass ends.
 */
#include "app/auto_update_timer.h"

#include <gtest/gtest.h>

#include "app/common/future.h"
#include "app/common/test_application.h"
#include "app/testing/event_loop.h"

namespace app {
namespace {

using namespace std::chrono_literals;

TEST(AutoUpdateTimerTest, ReArmsTwentyMinutesAfterEachPassEnded) {
  common::TestApplication qt;
  common::ManualScheduler clock;
  int passes = 0;
  std::vector<common::Completer<bool>> pending;
  pending.reserve(8);
  AutoUpdateTimer timer(clock, [&] {
    ++passes;
    pending.emplace_back();
    return pending.back().future().then([](bool) {});
  });
  timer.start();
  testing::advance(clock, 1199s);
  EXPECT_EQ(passes, 0);
  testing::advance(clock, 1s);
  EXPECT_EQ(passes, 1);
  EXPECT_FALSE(timer.isArmed());  // not while the pass runs
  testing::advance(clock, 600s);
  // The first pass ends at 1800 s, so the second is due at 3000 s; counted from the first one's
  // start it would come at 2400 s.
  pending.back().complete(true);
  testing::advance(clock, 1199s);
  EXPECT_EQ(passes, 1);
  testing::advance(clock, 1s);
  EXPECT_EQ(passes, 2);
  timer.stop();
  // Ending a pass after stop() must arm nothing, even over two more intervals.
  pending.back().complete(true);
  testing::advance(clock, 3000s);
  EXPECT_EQ(passes, 2);
}

}  // namespace
}  // namespace app
