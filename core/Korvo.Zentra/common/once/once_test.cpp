/*
 * Checks that the guard runs its callable once per arming, for repeated calls and for eight racing
 * threads.
 */
#include "common/once/once.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zentra::common::once {
namespace {

TEST(Once, RunsOnceUntilReset) {
  Once o;
  int runs = 0;
  o.Do([&] { ++runs; });
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  o.Reset();
  EXPECT_FALSE(o.Done());
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(Once, ConcurrentCallersRunItOnce) {
  Once o;
  // Atomic, so a second run would show up as a count above 1.
  std::atomic<int> runs = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { o.Do([&] { ++runs; }); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace zentra::common::once
