#include "common/format/format.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace zentra::common::format {
namespace {

// The decimal digits of `v` (not negative), zero-padded to `width`.
void AppendDigits(std::string& out, long v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

std::string Time(Clock::time_point t, bool utc, bool fixed_nine) {
  const auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const long nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  // Written digit by digit: a line per connection carries a time.
  std::string out;
  out.reserve(40);
  AppendDigits(out, tm.tm_year + 1900, 4);
  out += '-';
  AppendDigits(out, tm.tm_mon + 1, 2);
  out += '-';
  AppendDigits(out, tm.tm_mday, 2);
  out += 'T';
  AppendDigits(out, tm.tm_hour, 2);
  out += ':';
  AppendDigits(out, tm.tm_min, 2);
  out += ':';
  AppendDigits(out, tm.tm_sec, 2);
  if (fixed_nine || nanos != 0) {
    out += '.';
    AppendDigits(out, nanos, 9);
    if (!fixed_nine) out.erase(out.find_last_not_of('0') + 1);
  }
  const long offset = utc ? 0 : tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    const long a = offset < 0 ? -offset : offset;
    out += offset < 0 ? '-' : '+';
    AppendDigits(out, a / 3600, 2);
    out += ':';
    AppendDigits(out, (a % 3600) / 60, 2);
  }
  return out;
}

}  // namespace

std::string TimeFixedNano(Clock::time_point t) { return Time(t, false, true); }

std::string TimeNano(Clock::time_point t, bool utc) { return Time(t, utc, false); }

std::string DateTime(Clock::time_point t) {
  const std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::optional<Clock::time_point> ParseTime(std::string_view text) {
  const std::string s(text);
  std::tm tm{};
  int consumed = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::int64_t frac_ns = 0;
  std::size_t i = static_cast<std::size_t>(consumed);
  if (i < s.size() && s[i] == '.') {
    std::int64_t scale = 100'000'000;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10)
      if (scale > 0) frac_ns += (s[i] - '0') * scale;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int hh = 0, mm = 0;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &hh, &mm) != 2) return std::nullopt;
    offset = (s[i] == '+' ? 1 : -1) * (hh * 3600 + mm * 60);
  } else if (i >= s.size() || (s[i] != 'Z' && s[i] != 'z')) {
    return std::nullopt;
  }
  const std::int64_t secs = static_cast<std::int64_t>(timegm(&tm)) - offset;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(frac_ns)));
}

void AppendQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Runs of bytes that stand for themselves are appended whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7f && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\x{:02x}", c);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

namespace {
// `v` as a decimal with `prec` fractional digits, trailing zeros dropped.
std::string Fixed(std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  if (prec == 0) return out;
  std::string frac = fmt::format("{:0{}}", v % scale, prec);
  frac.erase(frac.find_last_not_of('0') + 1);
  if (!frac.empty()) out += '.' + frac;
  return out;
}
}  // namespace

std::string Duration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  const bool negative = n < 0;
  const std::uint64_t u = negative ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1000) {
    out = Fixed(u, 0) + "ns";
  } else if (u < 1000000) {
    out = Fixed(u, 3) + "\u00b5s";
  } else if (u < 1000000000) {
    out = Fixed(u, 6) + "ms";
  } else {
    const std::uint64_t secs = u / 1000000000;
    out = Fixed(u % 60000000000ULL, 9) + "s";
    const std::uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (mins / 60 > 0) out = std::to_string(mins / 60) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

std::string DateTimeZone(Clock::time_point t) {
  const std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return buf;
}

}  // namespace zentra::common::format
