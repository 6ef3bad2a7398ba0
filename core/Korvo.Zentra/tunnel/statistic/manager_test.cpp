#include "tunnel/statistic/manager.h"

#include <gtest/gtest.h>

namespace zentra::tunnel::statistic {
namespace {

TEST(Manager, CountsTicksAndResets) {
  Manager m;
  m.PushUploaded(10, false);
  m.PushDownloaded(30, true);
  EXPECT_EQ(m.All().uploadTotal.load(), 10);
  EXPECT_EQ(m.Proxy().uploadTotal.load(), 0);  // direct traffic counts into all only
  EXPECT_EQ(m.Proxy().downloadTotal.load(), 30);
  m.All().Tick();
  EXPECT_EQ(m.All().downloadBlip.load(), 30);
  EXPECT_EQ(m.All().downloadTemp.load(), 0);
  m.ResetStatistic();
  EXPECT_EQ(m.All().downloadBlip.load(), 0);
  EXPECT_EQ(m.Proxy().downloadTotal.load(), 0);
  EXPECT_GT(m.Memory(), 0u);
}

}  // namespace
}  // namespace zentra::tunnel::statistic
