#pragma once
// Two's-complement arithmetic the controllers rely on: products that wrap
// instead of overflowing (signed overflow is undefined in C++), and a
// double-to-integer cast that saturates instead of being undefined.

#include <cmath>
#include <cstdint>
#include <limits>

namespace zentra::transport::tuic::congestion {

/// a × b modulo 2^64, read back as signed.
constexpr std::int64_t WrapMul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
constexpr std::int64_t WrapAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

/// Truncates toward zero; out-of-range values (and NaN) saturate.
inline std::int64_t TruncToInt64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}
inline std::uint64_t TruncToUint64(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace zentra::transport::tuic::congestion
