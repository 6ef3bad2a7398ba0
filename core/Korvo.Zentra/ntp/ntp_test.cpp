#include "ntp/ntp.h"

#include <gtest/gtest.h>

namespace zentra::ntp {
namespace {

TEST(Now, FollowsSystemClockWithoutService) {
  EXPECT_EQ(Offset().count(), 0);
  const auto before = std::chrono::system_clock::now();
  const auto now = Now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace zentra::ntp
