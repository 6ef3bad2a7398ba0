/*
 * Pins exact texts for lists, times, quotes and durations, with the times built on one fixed
 * instant, 1700000000 s after the epoch. Tests that print local time set TZ and call tzset()
 * first; both act on the whole process, so they drop TZ again at the end and later tests do not
 * inherit it. Quoting is also compared with a plain byte-by-byte encoder, to exercise the scan
 * that skips whole words.
 */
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
  // The unset time is year 1; a second after the epoch is a time like any other.
  EXPECT_EQ(TimeNanoOrZero(Clock::time_point{}), "0001-01-01T00:00:00Z");
  setenv("TZ", "UTC", 1);
  // setenv alone leaves the C library's zone globals as they were; tzset() updates them, and the
  // cached second is judged stale by those globals.
  tzset();
  EXPECT_EQ(TimeFixedNano(t), "2023-11-14T22:13:20.120000000Z");
  setenv("TZ", "Asia/Kolkata", 1);  // +05:30
  tzset();
  // 22:13:20 plus 5:30 passes midnight, so the date moves on too. The instant is the same as
  // before, so a cache that ignored the zone would fail here.
  EXPECT_EQ(TimeFixedNano(t), "2023-11-15T03:43:20.120000000+05:30");
  // The same second again once the zone changed back, and the next one.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(TimeFixedNano(t), "2023-11-14T22:13:20.120000000Z");
  EXPECT_EQ(TimeNano(t + std::chrono::seconds(1), false), "2023-11-14T22:13:21.12Z");
  EXPECT_EQ(TimeNanoOrZero(Clock::from_time_t(1)), "1970-01-01T00:00:01Z");
  unsetenv("TZ");
  tzset();
}

// The fraction at every width: trimmed of trailing zeros (none when zero), or
// always nine digits; the text held in place is the same.
TEST(Format, TimeFractions) {
  struct Case {
    long nanos;
    const char* trimmed;
    const char* fixed;
  };
  const Case cases[] = {
      {0, "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.000000000Z"},
      {1, "2023-11-14T22:13:20.000000001Z", "2023-11-14T22:13:20.000000001Z"},
      {10, "2023-11-14T22:13:20.00000001Z", "2023-11-14T22:13:20.000000010Z"},
      {1000, "2023-11-14T22:13:20.000001Z", "2023-11-14T22:13:20.000001000Z"},
      {100000000, "2023-11-14T22:13:20.1Z", "2023-11-14T22:13:20.100000000Z"},
      {120000000, "2023-11-14T22:13:20.12Z", "2023-11-14T22:13:20.120000000Z"},
      {123456789, "2023-11-14T22:13:20.123456789Z", "2023-11-14T22:13:20.123456789Z"},
      {999999999, "2023-11-14T22:13:20.999999999Z", "2023-11-14T22:13:20.999999999Z"},
      {500000010, "2023-11-14T22:13:20.50000001Z", "2023-11-14T22:13:20.500000010Z"},
  };
  setenv("TZ", "UTC", 1);
  tzset();
  // With TZ at UTC both zones print alike but use separate cache slots: the trimmed texts go
  // through the UTC slot, the fixed ones through the local slot.
  for (const auto& c : cases) {
    const auto t = Clock::from_time_t(1700000000) + std::chrono::nanoseconds(c.nanos);
    EXPECT_EQ(TimeNano(t, true), c.trimmed) << c.nanos;
    EXPECT_EQ(TimeText(t, true, false).View(), c.trimmed) << c.nanos;
    EXPECT_EQ(TimeFixedNano(t), c.fixed) << c.nanos;
    EXPECT_EQ(TimeText(t, false, true).View(), c.fixed) << c.nanos;
  }
  unsetenv("TZ");
  tzset();
}

TEST(Format, ParseTimeReadsWhatTimeNanoWrites) {
  const auto t = Clock::from_time_t(1700000000) + std::chrono::nanoseconds(120000000);
  EXPECT_EQ(ParseTime(TimeNano(t, true)), t);
  EXPECT_EQ(ParseTime("2023-11-15T03:43:20.12+05:30"), t);
  EXPECT_EQ(ParseTime("2023-11-14T22:13:20Z"), Clock::from_time_t(1700000000));
  // A missing zone is a failure; it is not taken as local time.
  EXPECT_FALSE(ParseTime("2023-11-14T22:13:20"));
  EXPECT_FALSE(ParseTime("yesterday"));
}

TEST(Format, Quote) {
  EXPECT_EQ(Quote("a \"b\"\\\n\x01"), "\"a \\\"b\\\"\\\\\\n\\x01\"");
  EXPECT_EQ(Quote("héllo"), "\"héllo\"");
  // Long runs, and each escape at every place of an eight-byte word.
  auto one_by_one = [](std::string_view text) {
    // The reference encoder: it decides byte by byte, with no word scan of its own.
    std::string out = "\"";
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
      else out += ch;
    }
    return out + "\"";
  };
  EXPECT_EQ(Quote("[TCP] 127.0.0.1:58930 --> 127.0.0.1:47965 match Match() using DIRECT"),
            "\"[TCP] 127.0.0.1:58930 --> 127.0.0.1:47965 match Match() using DIRECT\"");
  // 17 bytes make two whole words and a one-byte rest, so the escape visits both words and the
  // tail.
  for (std::size_t at = 0; at < 17; ++at) {
    for (const char c : {'"', '\\', '\n', '\x7f', '\x1f', '\x01'}) {
      std::string text(17, 'x');
      text[at] = c;
      EXPECT_EQ(Quote(text), one_by_one(text)) << at;
    }
  }
  // Bytes from 0x80 up pass unchanged, even 0xff, which is not valid UTF-8.
  EXPECT_EQ(Quote("\xe4\xbd\xa0\xe5\xa5\xbd plain \xff"), "\"\xe4\xbd\xa0\xe5\xa5\xbd plain \xff\"");
}

TEST(Format, Duration) {
  using namespace std::chrono_literals;
  // 999ns stays under the microsecond limit and 1500ns crosses it; 60s keeps its 0s after the
  // minute, and a minus sign goes before the whole text.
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
  // %z gives +0000 for UTC, where the RFC 3339 forms write Z.
  EXPECT_EQ(DateTimeZone(Clock::from_time_t(1700000000)), "2023-11-14 22:13:20 +0000");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace zentra::common::format
