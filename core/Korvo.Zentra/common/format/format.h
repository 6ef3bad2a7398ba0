#pragma once
// Values in the textual forms the engine's messages and records use
// everywhere: lists as "[a b]", times in RFC 3339 with nanoseconds, quoted
// texts with backslash escapes.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace zentra::common::format {

using Clock = std::chrono::system_clock;

/// "[a b c]": elements separated by single spaces in square brackets.
template <class Range>
std::string List(const Range& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

/// Local time as year-month-dayThh:mm:ss with exactly nine fractional digits
/// and the zone offset as +hh:mm, or Z when the offset is zero.
std::string TimeFixedNano(Clock::time_point t);

/// RFC 3339 with the fraction trimmed of trailing zeros (none when zero), in
/// the local zone unless `utc`.
std::string TimeNano(Clock::time_point t, bool utc = false);

/// `TimeNano`, except that the unset time point (something never done, such
/// as a provider never updated) is the zero time of year 1,
/// "0001-01-01T00:00:00Z", not the clock's epoch.
std::string TimeNanoOrZero(Clock::time_point t);

/// The text of `TimeFixedNano` (`fixed_nine`) or `TimeNano`, held in place:
/// for the texts made per connection, without an allocation.
class TimeText {
 public:
  TimeText(Clock::time_point t, bool utc, bool fixed_nine);
  std::string_view View() const { return {text_, size_}; }

 private:
  char text_[56];  // room for the longest head and zone a second keeps, and a fraction of nine digits
  std::size_t size_ = 0;
};

/// Local time as year-month-day hh:mm:ss.
std::string DateTime(Clock::time_point t);

/// An RFC 3339 time ("2023-11-14T22:13:20.12Z", any offset, up to nine
/// fractional digits); none when the text is not one.
std::optional<Clock::time_point> ParseTime(std::string_view text);

/// A double-quoted text with backslash escapes for quotes, backslashes and
/// control characters; printable UTF-8 stays as it is.
std::string Quote(std::string_view text);
/// Quote's text appended to `out`.
void AppendQuoted(std::string& out, std::string_view text);

/// A duration in hours, minutes and seconds with units, the fraction trimmed
/// ("1h2m3.5s", "1m0s", "350ms", "1.5µs", "0s").
std::string Duration(std::chrono::nanoseconds d);

/// Local time as year-month-day hh:mm:ss and the numeric zone offset
/// ("2024-05-01 13:45:10 +0800").
std::string DateTimeZone(Clock::time_point t);

}  // namespace zentra::common::format
