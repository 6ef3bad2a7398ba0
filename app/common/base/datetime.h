#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app::common {

/// A point in time with microsecond precision that is either a local time or
/// a UTC time; the flag decides how it is written and takes part in equality.
class DateTime {
 public:
  DateTime() = default;
  /// The instant `microsSinceEpoch` after 1970-01-01T00:00:00Z, shown as local or UTC.
  DateTime(std::int64_t microsSinceEpoch, bool isUtc) : micros_(microsSinceEpoch), utc_(isUtc) {}

  /// The present moment as a local time.
  static DateTime now();
  /// Reads an ISO-8601 date and time ("2024-05-01T10:20:30.123456", a blank in
  /// place of "T", optional fraction, optional "Z" or "+hh:mm" zone). A zone makes
  /// the result a UTC time; without one the text is a local time. None when it does not parse.
  static std::optional<DateTime> parse(std::string_view text);

  std::int64_t microsSinceEpoch() const { return micros_; }
  bool isUtc() const { return utc_; }
  DateTime toUtc() const { return {micros_, true}; }
  DateTime toLocal() const { return {micros_, false}; }
  DateTime operator+(std::chrono::microseconds d) const { return {micros_ + d.count(), utc_}; }
  bool isBefore(const DateTime& other) const { return micros_ < other.micros_; }

  /// "yyyy-mm-ddThh:mm:ss.mmm", then three more digits of microseconds when
  /// they are not zero, then "Z" for a UTC time; a local time is written in local time.
  std::string toIso8601() const;

  bool operator==(const DateTime&) const = default;

 private:
  std::int64_t micros_ = 0;
  bool utc_ = false;
};

}  // namespace app::common
