/*
 * Drives a debouncer, a throttler and a retry helper through fixed call patterns and checks what
 * ran, and when. Both timers of the fixture share one clock that moves only by `advance`, so due
 * times can be checked to the millisecond. Callbacks made by `record` append their label and the
 * clock's time to `runs`, which the assertions read afterwards. The retry test needs no clock and
 * walks a table of prepared results.
 */
#include "app/common/function.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app::common {
namespace {

using enums::FunctionTag;
using std::chrono::milliseconds;

class TimersTest : public ::testing::Test {
 protected:
  // Declared before the two timers because their initializers use it: members are built in this
  // order and destroyed in reverse.
  ManualScheduler clock;
  Debouncer debounce{clock};
  Throttler throttle{clock};
  std::vector<std::pair<std::string, milliseconds>> runs;

  std::function<void()> record(std::string what) {
    // The time is read when the callback runs, so an entry shows the moment the timer fired, not
    // the moment of the call.
    return [this, what]() { runs.emplace_back(what, clock.now()); };
  }
};

TEST_F(TimersTest, DebouncerRunsLastCallOfABurst) {
  debounce.call(FunctionTag::changeProxy, record("first"));
  clock.advance(milliseconds(100));
  debounce.call(FunctionTag::changeProxy, record("second"));
  clock.advance(milliseconds(100));
  debounce.call(FunctionTag::changeProxy, record("third"));
  clock.advance(milliseconds(2000));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, "third");
  // The calls come at 0, 100 and 200 ms; each restarts the default wait of 600 ms, so the last one
  // runs at 200 + 600 = 800.
  EXPECT_EQ(runs[0].second, milliseconds(800));
  EXPECT_FALSE(debounce.isPending(FunctionTag::changeProxy));
}

TEST_F(TimersTest, DebouncerLaterCallWithoutDurationTakesTheDefault) {
  debounce.call(FunctionTag::checkIp, record("long"), milliseconds(1200));
  debounce.call(FunctionTag::checkIp, record("short"));
  clock.advance(milliseconds(5000));
  ASSERT_EQ(runs.size(), 1u);
  // The second call replaces the wait as well as the function: 600 ms, not the 1200 asked for
  // first.
  EXPECT_EQ(runs[0], std::make_pair(std::string("short"), milliseconds(600)));
}

TEST_F(TimersTest, DebouncerKeysAreIndependentAndOnlyHandleWillCancels) {
  debounce.call(FunctionTag::savePreferences, record("save"));
  debounce.call(FunctionTag::updateGroups, record("groups"));
  debounce.call(FunctionTag::handleWill, record("move"));
  debounce.cancel();
  clock.advance(milliseconds(600));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].first, "save");
  EXPECT_EQ(runs[1].first, "groups");
}

TEST_F(TimersTest, ThrottlerRunsFirstFunctionAtWindowEnd) {
  EXPECT_FALSE(throttle.call(FunctionTag::logs, record("a"), milliseconds(300)));
  clock.advance(milliseconds(100));
  // True means a window is already open and the new function is dropped; "a" stays the one to run.
  EXPECT_TRUE(throttle.call(FunctionTag::logs, record("b"), milliseconds(300)));
  clock.advance(milliseconds(100));
  EXPECT_TRUE(throttle.call(FunctionTag::logs, record("c"), milliseconds(300)));
  clock.advance(milliseconds(150));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], std::make_pair(std::string("a"), milliseconds(300)));
  // The clock stands at 350, past the window's end at 300, so this call opens a new window that
  // ends at 650.
  EXPECT_FALSE(throttle.call(FunctionTag::logs, record("d"), milliseconds(300)));
  clock.advance(milliseconds(300));
  EXPECT_EQ(runs.back(), std::make_pair(std::string("d"), milliseconds(650)));
}

TEST_F(TimersTest, ThrottlerFireRunsAtOnceAndNothingAtTheEnd) {
  EXPECT_FALSE(throttle.call(FunctionTag::logs, record("now"), milliseconds(300), true));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(throttle.call(FunctionTag::logs, record("dropped"), milliseconds(300), true));
  clock.advance(milliseconds(300));
  EXPECT_EQ(runs.size(), 1u);
  EXPECT_FALSE(throttle.isOpen(FunctionTag::logs));
}

TEST_F(TimersTest, ThrottlerCancelClosesRenderPauseOnly) {
  throttle.call(FunctionTag::renderPause, record("pause"), milliseconds(5000));
  throttle.call(FunctionTag::logs, record("logs"), milliseconds(300));
  throttle.cancel();
  clock.advance(milliseconds(6000));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, "logs");
}

TEST(RetryTest, AttemptsAndOutcomes) {
  using R = Result<int>;
  // A value below 2 asks for another attempt. The second row gives up after three 1s and never
  // reaches the 7; the third shows that a failure ends the run at once, without a retry.
  struct Case {
    std::vector<R> results;
    R expected;
    int attempts;
  } cases[] = {
      {{R(1), R(2), R(5)}, R(2), 2},
      {{R(1), R(1), R(1), R(7)}, R(fail("retry error")), 3},
      {{R(fail("boom")), R(2)}, R(fail("boom")), 1},
  };
  for (const auto& c : cases) {
    int calls = 0;
    R got = retry([&]() { return c.results[calls++]; }, [](int v) { return v < 2; });
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(calls, c.attempts);
  }
}

}  // namespace
}  // namespace app::common
