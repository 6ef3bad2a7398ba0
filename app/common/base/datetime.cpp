/*
 * Converts between ISO 8601 text and a count of microseconds since 1970 paired with a UTC flag.
 * Parsing walks the text once with a shared position; text with a zone is turned into UTC by plain
 * day arithmetic, while text without one goes through the C library's local time rules. Formatting
 * reverses this, choosing UTC or local fields by the flag.
 */
#include "app/common/base/datetime.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

namespace app::common {
namespace {

// Rounds down where C++ division rounds toward zero: -1 / 1000000 gives 0, and the correction
// makes it -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the year's end.
  y -= m <= 2;
  // The Gregorian calendar repeats every 400 years, or 146097 days. For 1970-01-01 the shifted
  // year is 1969, so era is 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 gives day
  // 0.
  const std::int64_t era = floorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  // On failure the position stays where it was; it moves only after all n digits are read.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[pos + i]))) return false;
    out = out * 10 + (s[pos + i] - '0');
  }
  pos += n;
  return true;
}

}  // namespace

DateTime DateTime::now() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return {us.count(), false};
}

std::optional<DateTime> DateTime::parse(std::string_view s) {
  std::size_t pos = 0;
  int sign = 1;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    sign = s[pos] == '-' ? -1 : 1;
    ++pos;
  }
  int year = 0, month = 0, day = 0;
  if (!digits(s, pos, 4, year)) return std::nullopt;
  year *= sign;
  // Separators are optional, so 20240131 reads like 2024-01-31.
  if (pos < s.size() && s[pos] == '-') ++pos;
  if (!digits(s, pos, 2, month)) return std::nullopt;
  if (pos < s.size() && s[pos] == '-') ++pos;
  if (!digits(s, pos, 2, day)) return std::nullopt;
  // The month is checked first because daysInMonth uses it as an array index. 2023-02-29 is
  // refused here.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return std::nullopt;

  int hour = 0, minute = 0, second = 0;
  std::int64_t micros = 0;
  std::optional<int> offsetMinutes;
  if (pos < s.size() && (s[pos] == 'T' || s[pos] == 't' || s[pos] == ' ')) {
    ++pos;
    if (!digits(s, pos, 2, hour)) return std::nullopt;
    if (pos < s.size() && s[pos] == ':') ++pos;
    // Minutes and seconds may each be left out and stay 0.
    if (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (!digits(s, pos, 2, minute)) return std::nullopt;
      if (pos < s.size() && s[pos] == ':') ++pos;
      if (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
        if (!digits(s, pos, 2, second)) return std::nullopt;
        if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
          ++pos;
          std::size_t n = 0;
          std::int64_t frac = 0;
          while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
            // Digits past the sixth are consumed but dropped, not rounded: .1234567 gives 123456,
            // and .5 is padded below to 500000.
            if (n < 6) frac = frac * 10 + (s[pos] - '0');
            ++n;
            ++pos;
          }
          if (n == 0) return std::nullopt;
          for (std::size_t i = n; i < 6; ++i) frac *= 10;
          micros = frac;
        }
      }
    }
    if (hour > 24 || minute > 59 || second > 59) return std::nullopt;
    if (pos < s.size()) {
      if (s[pos] == 'Z' || s[pos] == 'z') {
        offsetMinutes = 0;
        ++pos;
      } else if (s[pos] == '+' || s[pos] == '-') {
        const int zsign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0;
        if (!digits(s, pos, 2, oh)) return std::nullopt;
        if (pos < s.size() && s[pos] == ':') ++pos;
        if (pos < s.size() && !digits(s, pos, 2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offsetMinutes = zsign * (oh * 60 + om);
      }
    }
  }
  // Anything left over makes the whole text invalid.
  if (pos != s.size()) return std::nullopt;

  const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t wallSeconds = days * 86400 + hour * 3600 + minute * 60 + second;
  if (offsetMinutes) {
    // The offset is what local time is ahead of UTC, so it is subtracted: 08:00+08:00 becomes
    // 00:00 UTC. The original offset is not kept.
    return DateTime((wallSeconds - *offsetMinutes * 60) * 1000000 + micros, true);
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  return DateTime(static_cast<std::int64_t>(t) * 1000000 + micros, false);
}

std::string DateTime::toIso8601() const {
  // Rounding down keeps the fraction between 0 and 999999 before 1970 too: -1 microsecond splits
  // into second -1 and fraction 999999, which prints as 23:59:59.999999 in UTC.
  const std::int64_t secs = floorDiv(micros_, 1000000);
  const std::int64_t frac = micros_ - secs * 1000000;
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (utc_) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  const int year = tm.tm_year + 1900;
  // Years outside 0 to 9999 get a sign and at least six digits.
  std::string out = year >= 0 && year <= 9999 ? fmt::format("{:04}", year)
                                              : fmt::format("{}{:06}", year < 0 ? "-" : "+", year < 0 ? -year : year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, frac / 1000);
  // Milliseconds are always printed, the last three digits only when they are not all zero: .500,
  // but .500001.
  if (frac % 1000 != 0) out += fmt::format("{:03}", frac % 1000);
  if (utc_) out += 'Z';
  return out;
}

}  // namespace app::common
