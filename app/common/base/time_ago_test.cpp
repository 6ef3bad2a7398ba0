/*
 * Checks the date texts in a fixed time zone, the age texts against a fixed present, and the
 * comparison with the real clock.
 */
#include "app/common/base/time_ago.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace app::common {
namespace {

constexpr std::int64_t kSecond = 1'000'000;

TEST(TimeAgoTest, ShowAndShowFull) {
  setenv("TZ", "Asia/Tokyo", 1);
  // Makes the C library take up the changed TZ. Tokyo is nine hours ahead of UTC, so 22:08:09Z
  // below falls on the next local day at 07:08:09.
  tzset();
  const auto t = DateTime::parse("2024-03-05T07:08:09.5");
  ASSERT_TRUE(t);
  EXPECT_EQ(showFull(*t), "2024-03-05 07:08:09");
  EXPECT_EQ(show(*t), "2024-03-05");
  // A UTC time is shown in local time.
  EXPECT_EQ(showFull(*DateTime::parse("2024-03-04T22:08:09Z")), "2024-03-05 07:08:09");
  unsetenv("TZ");
  tzset();
}

TEST(TimeAgoTest, LastUpdateTimeDesc) {
  // A fixed present makes each age exact, however long the test takes.
  const DateTime now(1'700'000'000 * kSecond, false);
  struct Case {
    std::int64_t secondsAgo;
    const char* text;
  } cases[] = {
      {59, "Just"},
      {-3600, "Just"},
      {61, "1 Minutes Ago"},
      {3 * 3600 + 5, "3 Hours Ago"},
      {29 * 86400, "29 Days Ago"},
      {45 * 86400, "1 Months Ago"},
      {400 * 86400, "1 Years Ago"},
      {800 * 86400, "2 Years Ago"},
  };
  for (const auto& c : cases) {
    // A negative `secondsAgo` puts `t` after `now`; the -3600 case expects "Just" for such a time.
    const DateTime t(now.microsSinceEpoch() - c.secondsAgo * kSecond, false);
    EXPECT_EQ(lastUpdateTimeDesc(t, now).toStdString(), c.text) << c.secondsAgo;
  }
}

TEST(TimeAgoTest, IsBeforeNow) {
  EXPECT_TRUE(isBeforeNow(DateTime(0, false)));
  // The hour of margin keeps the time in the future while the check runs.
  EXPECT_FALSE(isBeforeNow(DateTime::now() + std::chrono::hours(1)));
}

}  // namespace
}  // namespace app::common
