/*
 * Checks the order of firing, cancelling and dropping for both schedulers. The manual clock is
 * tested by moving time, the Qt one by running a real event loop, which needs an application
 * object first. Functions append to a list, so one comparison shows both what ran and in which
 * order.
 */
#include "app/common/scheduler.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/common/test_application.h"

namespace app::common {
namespace {

using std::chrono::milliseconds;

TEST(ManualSchedulerTest, FiresInDueOrderAsTimeAdvances) {
  ManualScheduler clock;
  std::vector<int> fired;
  clock.start(milliseconds(30), [&] { fired.push_back(30); });
  // Due at the same time as the next timer, so a cancel that failed would put -1 in front of 10.
  const auto dropped = clock.start(milliseconds(10), [&] { fired.push_back(-1); });
  clock.start(milliseconds(10), [&] {
    fired.push_back(10);
    // The clock stands at 10 while this runs, so the timer falls due at 15, before the advance
    // ends at 29.
    clock.start(milliseconds(5), [&] { fired.push_back(15); });  // due inside the same advance
  });
  clock.cancel(dropped);
  clock.advance(milliseconds(29));
  EXPECT_EQ(fired, (std::vector<int>{10, 15}));
  clock.advance(milliseconds(1));
  EXPECT_EQ(fired, (std::vector<int>{10, 15, 30}));
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(QtSchedulerTest, RunsOnTheEventLoopAndCancels) {
  TestApplication app;
  QtScheduler scheduler;
  std::vector<int> fired;
  QEventLoop loop;
  // No event loop runs before the cancel below, so even a delay of 0 cannot fire first.
  const auto dropped = scheduler.start(milliseconds(0), [&] { fired.push_back(1); });
  scheduler.start(milliseconds(0), [&] { fired.push_back(2); });
  // Falls due after the zero-delay timers and ends the loop, which would otherwise run on.
  scheduler.start(milliseconds(1), [&] {
    fired.push_back(3);
    loop.quit();
  });
  scheduler.cancel(dropped);
  loop.exec();
  EXPECT_EQ(fired, (std::vector<int>{2, 3}));
}

TEST(QtSchedulerTest, DroppingAllReleasesWhatTheTimersHoldAtOnceAndRunsNone) {
  TestApplication app;
  QtScheduler scheduler;
  std::vector<std::string> seen;
  // Going, the first timer's function starts another: that one is dropped too.
  struct OnRelease {
    std::function<void()> fn;
    // Runs when the last owner lets go, which stands for work that a timer's function sets off by
    // being destroyed.
    ~OnRelease() { if (fn) fn(); }
  };
  auto release = std::make_shared<OnRelease>();
  release->fn = [&] {
    seen.push_back("released");
    scheduler.start(milliseconds(0), [&] { seen.push_back("late"); });
  };
  scheduler.start(milliseconds(0), [&seen, release] { seen.push_back("first"); });
  // Leaves the copy in the first timer's function as the only owner, so deleting that timer
  // releases it.
  release.reset();
  scheduler.start(milliseconds(0), [&] { seen.push_back("second"); });
  scheduler.dropAll();
  EXPECT_EQ(seen, (std::vector<std::string>{"released"}));
  // Runs the loop for 20 ms, time enough for a surviving zero-delay timer to add its entry.
  QEventLoop loop;
  QTimer::singleShot(20, &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_EQ(seen, (std::vector<std::string>{"released"}));
}

}  // namespace
}  // namespace app::common
