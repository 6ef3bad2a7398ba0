/*
 * Checks that the engine clock equals the system clock while no service runs, and that only the
 * newest service can shift it.
 */
#include "ntp/ntp.h"

#include <gtest/gtest.h>

namespace zentra::ntp {
namespace {

using namespace std::chrono_literals;

TEST(Now, FollowsSystemClockWithoutService) {
  EXPECT_EQ(Offset().count(), 0);
  const auto before = std::chrono::system_clock::now();
  const auto now = Now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(Now, OnlyTheCurrentServiceMovesTheClock) {
  const auto old_service = BeginService();
  PublishOffset(old_service, 2s);
  EXPECT_EQ(Offset(), 2s);
  const auto now = Now();
  // `now` was read before this second system time, so the difference falls a little short of 2 s;
  // the bound leaves 100 ms for that gap.
  EXPECT_GE(now - std::chrono::system_clock::now(), 1900ms);

  // A newer service starts from 0; the old one's late writes are ignored.
  const auto new_service = BeginService();
  EXPECT_EQ(Offset().count(), 0);
  PublishOffset(old_service, 5s);
  EndService(old_service);
  EXPECT_EQ(Offset().count(), 0);
  PublishOffset(new_service, -3s);
  EXPECT_EQ(Offset(), -3s);
  EndService(new_service);
  EXPECT_EQ(Offset().count(), 0);
}

}  // namespace
}  // namespace zentra::ntp
