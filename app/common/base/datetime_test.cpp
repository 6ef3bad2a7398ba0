/*
 * Checks how DateTime reads, writes and compares times, with the process zone pinned one hour
 * ahead of UTC. A text without a zone therefore lands one hour earlier on the UTC scale than the
 * same digits with "Z".
 */
#include "app/common/base/datetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace app::common {
namespace {

// A fixed zone without summer time, so that local texts are predictable.
class DateTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX zone texts count westward, so "-1" means UTC+1; tzset makes the C library reread the
    // variable.
    setenv("TZ", "CET-1", 1);
    tzset();
  }
};

constexpr std::int64_t k20240501 = 1714521600LL * 1000000;  // 2024-05-01T00:00:00Z

TEST_F(DateTimeTest, ParsesLocalAndUtcForms) {
  // The date-only case is local midnight, 23:00Z the day before, hence 3600 seconds less; 02:30 at
  // +02:30 is midnight UTC.
  struct Case {
    const char* text;
    std::int64_t micros;
    bool utc;
  } cases[] = {
      {"2024-05-01T00:00:00.000Z", k20240501, true},
      {"2024-05-01T01:00:00.000", k20240501, false},
      {"2024-05-01 01:00:00", k20240501, false},
      {"2024-05-01T02:30:00+02:30", k20240501, true},
      {"2024-05-01T00:00:00.123456Z", k20240501 + 123456, true},
      {"20240501T000000Z", k20240501, true},
      {"2024-05-01", k20240501 - 3600LL * 1000000, false},
  };
  for (const auto& c : cases) {
    auto t = DateTime::parse(c.text);
    // Stops here on a failed parse, since the next lines dereference the optional.
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->microsSinceEpoch(), c.micros) << c.text;
    EXPECT_EQ(t->isUtc(), c.utc) << c.text;
  }
}

TEST_F(DateTimeTest, RejectsMalformedTexts) {
  for (const char* text : {"", "yesterday", "2024-13-01T00:00:00", "2024-02-30", "2024-05-01T00:00:00.Z",
                           "2024-05-01T00:00:00 junk", "2024-05-01T25:00:00"}) {
    EXPECT_FALSE(DateTime::parse(text)) << text;
  }
}

TEST_F(DateTimeTest, WritesMillisecondsAndMicrosecondsOnlyWhenSet) {
  EXPECT_EQ(DateTime(k20240501, true).toIso8601(), "2024-05-01T00:00:00.000Z");
  EXPECT_EQ(DateTime(k20240501 + 5000, true).toIso8601(), "2024-05-01T00:00:00.005Z");
  EXPECT_EQ(DateTime(k20240501 + 5001, false).toIso8601(), "2024-05-01T01:00:00.005001");
  // The instant -1 is the last microsecond of 1969, so splitting off the fraction must round down,
  // not toward zero.
  for (auto t : {DateTime(k20240501 + 5001, false), DateTime(-1, true)}) {
    EXPECT_EQ(DateTime::parse(t.toIso8601()), t) << t.toIso8601();
  }
}

TEST_F(DateTimeTest, EqualityNeedsTheSameInstantAndFlag) {
  EXPECT_EQ(DateTime(1, true), DateTime(1, true));
  EXPECT_NE(DateTime(1, true), DateTime(1, false));
  EXPECT_NE(DateTime(1, true), DateTime(2, true));
}

}  // namespace
}  // namespace app::common
