/*
 * Turns times, durations and strings into text and reads RFC 3339 times back. TimeText takes the
 * calendar part and the zone from a per-thread cache, one slot for UTC and one for local time, and
 * writes the fraction between them; the nanosecond string functions wrap it. DateTime and
 * DateTimeZone convert through localtime_r directly, without that cache. Quoting copies plain runs
 * in bulk and breaks them only at bytes that need an escape.
 */
#include "common/format/format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace zentra::common::format {
namespace {

// The decimal digits of `v` (not negative), zero-padded to `width`.
void AppendDigits(std::string& out, long v, int width) {
  // A 64-bit long has at most 19 digits. They are produced lowest first and emitted backwards, and
  // do-while gives zero its one digit: 7 at width 2 becomes 07.
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// The text of one second up to its fraction ("2023-11-14T22:13:20") and its
// zone ("Z", "+05:30"), kept per thread: a log line and a record per
// connection ask for the same second over and over, and the calendar
// conversion takes the C library's time zone lock each time. A local time is
// looked up again when tzset() has changed the zone since.
struct Second {
  bool valid = false;
  std::time_t tt = 0;
  long zone = 0;
  int daylight = 0;
  const char* names[2] = {nullptr, nullptr};
  char head[32];  // room for any year an int holds
  std::size_t head_len = 0;
  char tail[8];
  std::size_t tail_len = 0;
};

const Second& SecondOf(std::time_t tt, bool utc) {
  thread_local Second cache[2];
  Second& c = cache[utc ? 1 : 0];
  // tzset() publishes the zone in these C globals, so comparing them shows a change; the names are
  // compared as pointers, not as text.
  const bool same_zone =
      utc || (c.zone == ::timezone && c.daylight == ::daylight && c.names[0] == ::tzname[0] && c.names[1] == ::tzname[1]);
  if (c.valid && c.tt == tt && same_zone) return c;
  std::tm tm{};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  std::string out;
  out.reserve(32);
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
  const std::size_t head = out.size();
  const long offset = utc ? 0 : tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is written apart so the remainder cannot be negative: 19800 gives 5 and 30, so
    // +05:30.
    const long a = offset < 0 ? -offset : offset;
    out += offset < 0 ? '-' : '+';
    AppendDigits(out, a / 3600, 2);
    out += ':';
    AppendDigits(out, (a % 3600) / 60, 2);
  }
  c.head_len = head;
  std::memcpy(c.head, out.data(), head);
  c.tail_len = out.size() - head;
  std::memcpy(c.tail, out.data() + head, c.tail_len);
  c.tt = tt;
  // As the conversion left them: it may have read the zone for the first time.
  c.zone = ::timezone;
  c.daylight = ::daylight;
  c.names[0] = ::tzname[0];
  c.names[1] = ::tzname[1];
  c.valid = true;
  return c;
}

}  // namespace

TimeText::TimeText(Clock::time_point t, bool utc, bool fixed_nine) {
  const auto since = t.time_since_epoch();
  // Floor rather than truncation keeps the fraction non-negative before the epoch: -0.25 s becomes
  // second -1 and 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  long nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  // This refers to the thread's cache slot, which a later lookup of the same kind may overwrite,
  // so the text is copied out before returning.
  const Second& second = SecondOf(tt, utc);
  char* w = text_;
  std::memcpy(w, second.head, second.head_len);
  w += second.head_len;
  if (fixed_nine || nanos != 0) {
    *w++ = '.';
    int width = 9;
    if (!fixed_nine) {
      // Ends because nanos is not zero on this path.
      for (; nanos % 10 == 0; nanos /= 10) --width;  // trailing zeros dropped
    }
    // Filled from the right, so leading zeros are written too: 120000000 arrives as 12 at width 2,
    // and 10 arrives as 1 at width 8, giving .00000001.
    for (int i = width - 1; i >= 0; --i, nanos /= 10) w[i] = static_cast<char>('0' + nanos % 10);
    w += width;
  }
  std::memcpy(w, second.tail, second.tail_len);
  w += second.tail_len;
  size_ = static_cast<std::size_t>(w - text_);
}

std::string TimeFixedNano(Clock::time_point t) { return std::string(TimeText(t, false, true).View()); }

std::string TimeNano(Clock::time_point t, bool utc) { return std::string(TimeText(t, utc, false).View()); }

std::string TimeNanoOrZero(Clock::time_point t) {
  if (t == Clock::time_point{}) return "0001-01-01T00:00:00Z";
  return TimeNano(t);
}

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
  // %n records where the seconds ended but is not counted as a field, hence 6.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::int64_t frac_ns = 0;
  std::size_t i = static_cast<std::size_t>(consumed);
  if (i < s.size() && s[i] == '.') {
    // The first digit is worth 100 ms, so .12 adds 100000000 and 20000000. After nine digits scale
    // is 0 and further digits are passed over without effect.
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
  // timegm reads the fields as UTC, so the offset is taken away: 03:43:20+05:30 less 19800 s is
  // 22:13:20Z the day before.
  const std::int64_t secs = static_cast<std::int64_t>(timegm(&tm)) - offset;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(frac_ns)));
}

namespace {
// Whether one of the eight bytes of `v` is below 0x20, 0x7f, '"' or '\\'.
bool AnyEscaped(std::uint64_t v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  // Sets the top bit of a zero byte. A borrow can also mark a byte above a real hit but cannot
  // start without one, so the final yes or no is exact.
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x; };
  // XOR turns a sought byte into zero, and & ~v leaves bytes from 0x80 up unflagged, so UTF-8 text
  // stays on the fast path.
  const std::uint64_t flagged = ((v - kOnes * 0x20) & ~v) | has_zero(v ^ (kOnes * 0x7f)) |
                                has_zero(v ^ (kOnes * '"')) | has_zero(v ^ (kOnes * '\\'));
  return (flagged & kHigh) != 0;
}
}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Runs of bytes that stand for themselves are appended whole, found eight
  // bytes at a time.
  std::size_t run = 0;
  // Bytes from run up to i are plain and not yet appended. A word with a hit stops the skipping,
  // and its bytes are checked singly up to the hit.
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (i + 8 <= text.size()) {
      std::uint64_t v;
      std::memcpy(&v, text.data() + i, 8);
      if (AnyEscaped(v)) break;
      i += 8;
    }
    if (i >= text.size()) break;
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
  // For all zeros find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole fraction
  // goes. 1500 at prec 3 splits into 1 and 500, giving 1.5.
  frac.erase(frac.find_last_not_of('0') + 1);
  if (!frac.empty()) out += '.' + frac;
  return out;
}
}  // namespace

std::string Duration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  const bool negative = n < 0;
  // Negating as unsigned keeps the lowest int64 value in range, where -n would overflow.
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
    // Only the part below a minute carries the fraction. 3723 s leaves 3s here, then 62 minutes
    // split into 2m and 1h, giving 1h2m3s.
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
