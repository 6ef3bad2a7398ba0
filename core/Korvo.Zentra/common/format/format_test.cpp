#include "common/format/format.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zentra::common::format {
namespace {

TEST(Format, List) {
  EXPECT_EQ(List(std::vector<std::string>{"/h", "/a"}), "[/h /a]");
  EXPECT_EQ(List(std::vector<int>{}), "[]");
}

TEST(Format, Times) {
  const auto t = Clock::from_time_t(1700000000) + std::chrono::nanoseconds(120000000);
  EXPECT_EQ(TimeNano(t, true), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(TimeNano(Clock::from_time_t(1700000000), true), "2023-11-14T22:13:20Z");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(TimeFixedNano(t), "2023-11-14T22:13:20.120000000Z");
  setenv("TZ", "Asia/Kolkata", 1);  // +05:30
  tzset();
  EXPECT_EQ(TimeFixedNano(t), "2023-11-15T03:43:20.120000000+05:30");
  unsetenv("TZ");
  tzset();
}

TEST(Format, ParseTimeReadsWhatTimeNanoWrites) {
  const auto t = Clock::from_time_t(1700000000) + std::chrono::nanoseconds(120000000);
  EXPECT_EQ(ParseTime(TimeNano(t, true)), t);
  EXPECT_EQ(ParseTime("2023-11-15T03:43:20.12+05:30"), t);
  EXPECT_EQ(ParseTime("2023-11-14T22:13:20Z"), Clock::from_time_t(1700000000));
  EXPECT_FALSE(ParseTime("2023-11-14T22:13:20"));
  EXPECT_FALSE(ParseTime("yesterday"));
}

TEST(Format, Quote) {
  EXPECT_EQ(Quote("a \"b\"\\\n\x01"), "\"a \\\"b\\\"\\\\\\n\\x01\"");
  EXPECT_EQ(Quote("héllo"), "\"héllo\"");
}

TEST(Format, Duration) {
  using namespace std::chrono_literals;
  const struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},          {999ns, "999ns"},        {1500ns, "1.5\u00b5s"},   {350ms, "350ms"},
      {1500us, "1.5ms"},    {2s, "2s"},              {62500ms, "1m2.5s"},      {60s, "1m0s"},
      {3723s, "1h2m3s"},    {-2s, "-2s"},            {2001ms, "2.001s"},       {1ns + 1s, "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Duration(c.d), c.text) << c.d.count();
}

TEST(Format, DateTimeZone) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(DateTimeZone(Clock::from_time_t(1700000000)), "2023-11-14 22:13:20 +0000");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace zentra::common::format
