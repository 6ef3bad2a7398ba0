#include "app/common/scheduler.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <vector>

#include "app/common/test_application.h"

namespace app::common {
namespace {

using std::chrono::milliseconds;

TEST(ManualSchedulerTest, FiresInDueOrderAsTimeAdvances) {
  ManualScheduler clock;
  std::vector<int> fired;
  clock.start(milliseconds(30), [&] { fired.push_back(30); });
  const auto dropped = clock.start(milliseconds(10), [&] { fired.push_back(-1); });
  clock.start(milliseconds(10), [&] {
    fired.push_back(10);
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
  const auto dropped = scheduler.start(milliseconds(0), [&] { fired.push_back(1); });
  scheduler.start(milliseconds(0), [&] { fired.push_back(2); });
  scheduler.start(milliseconds(1), [&] {
    fired.push_back(3);
    loop.quit();
  });
  scheduler.cancel(dropped);
  loop.exec();
  EXPECT_EQ(fired, (std::vector<int>{2, 3}));
}

}  // namespace
}  // namespace app::common
