/*
 * Holds the non-template part of the field codecs: raising read errors, reading integers and
 * dates, and building text forms. Failures leave as a thrown `ReadError`, which gathers its path
 * on the way up until `tryRead` turns it into a result.
 */
#include "app/models/json_codec.h"

#include <fmt/format.h>

namespace app::models::codec {

void fail(std::string message) { throw ReadError(std::move(message)); }

void failType(std::string_view what, const Json& j) {
  fail(fmt::format("expected {}, got {}", what, j.is_null() ? "null" : j.type_name()));
}

std::int64_t Codec<std::int64_t>::read(const Json& j) {
  // The library counts unsigned numbers as integers too, so they are excluded here and
  // range-checked below.
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) fail("number out of range");
    return static_cast<std::int64_t>(u);
  }
  if (!j.is_number_float()) failType("a number", j);
  // Truncation comes before the range test: 2.9 gives 2 and -2.9 gives -2. NaN fails the negated
  // test, as its comparisons are false.
  const double t = std::trunc(j.get<double>());
  // 2^63 is the first double beyond the range of int64.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) fail("number out of range");
  return static_cast<std::int64_t>(t);
}

common::DateTime Codec<common::DateTime>::read(const Json& j) {
  if (!j.is_string()) failType("a date-time text", j);
  auto t = common::DateTime::parse(j.get_ref<const std::string&>());
  if (!t) fail(fmt::format("invalid date format {}", j.get_ref<const std::string&>()));
  return *t;
}

std::string Codec<common::DateTime>::text(const common::DateTime& v) {
  std::string s = v.toIso8601();
  if (auto t = s.find('T'); t != std::string::npos) s[t] = ' ';
  return s;
}

// Whole values below 1e21 keep one decimal, so 800 reads "800.0"; others take fmt's shortest form.
std::string realText(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e21) return fmt::format("{:.1f}", v);
  return fmt::format("{}", v);
}

std::string durationText(std::chrono::microseconds d) {
  std::int64_t us = d.count();
  std::string sign;
  // The sign is taken off first because remainders of a negative count are negative too: -1500000
  // gives "-0:00:01.500000".
  if (us < 0) {
    sign = "-";
    us = -us;
  }
  return fmt::format("{}{}:{:02}:{:02}.{:06}", sign, us / 3600000000, us / 60000000 % 60, us / 1000000 % 60,
                     us % 1000000);
}

}  // namespace app::models::codec
