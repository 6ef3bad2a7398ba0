// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/net/deadline/watcher.h"

#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "testing/bytes.h"
#include "testing/log_capture.h"

namespace zentra::common::net::deadline {
namespace {

Task<void> WatcherWait(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kAwait);
}

TEST(DeadlineWatcher, CancelBeforeOrAfterTheAction) {
  int fired_early = 0, fired_late = 0;
  socket::RunTask([&](auto ex) -> Task<void> {
    auto cancel = NewDeadlineWatcher(ex, std::chrono::milliseconds(30), [&] { ++fired_early; });
    cancel();
    cancel();  // harmless
    auto later = NewDeadlineWatcher(ex, std::chrono::milliseconds(10), [&] { ++fired_late; });
    co_await WatcherWait(std::chrono::milliseconds(60));
    later();  // after the action: no effect
  });
  EXPECT_EQ(fired_early, 0);
  EXPECT_EQ(fired_late, 1);
}

TEST(DeadlineWatcher, RoutineRunsEachIntervalAndOnceMoreAfterTheStop) {
  int runs = 0;
  bool stop = false;
  int runs_at_stop = 0;
  socket::RunTask([&](auto ex) -> Task<void> {
    StartRoutine(ex, std::chrono::milliseconds(10), [&] { return stop; }, [&] { ++runs; });
    EXPECT_EQ(runs, 0);  // the first run is one interval away
    co_await WatcherWait(std::chrono::milliseconds(55));
    stop = true;
    runs_at_stop = runs;
  });
  EXPECT_GE(runs_at_stop, 2);
  EXPECT_EQ(runs, runs_at_stop + 1);
}

// A fault in the action is logged with the stack where it was caught and
// ends the routine.
TEST(DeadlineWatcher, RoutineFaultIsLoggedWithItsStack) {
  zentra::testing::LogCapture log;
  int runs = 0;
  socket::RunTask([&](auto ex) -> Task<void> {
    StartRoutine(ex, std::chrono::milliseconds(5), [] { return false; }, [&] {
      ++runs;
      throw std::runtime_error("routine fault");
    });
    (void)co_await zentra::testing::WaitUntilAsync([&] { return log.Has("[BUG] routine fault "); },
                                                    zentra::testing::kWaitTimeout, std::chrono::milliseconds(10));
    co_await WatcherWait(std::chrono::milliseconds(30));
  });
  ASSERT_TRUE(log.Has("[BUG] routine fault ")) << log.All();
  EXPECT_NE(log.All().find("0# "), std::string::npos) << log.All();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace zentra::common::net::deadline
