/*
 * Computes a wait as Min times Factor to the power of the attempt, held between Min and Max and
 * optionally randomised; `Duration` feeds in the stored counter and advances it.
 */
#include "component/slowdown/backoff.h"

#include <cmath>
#include <cstring>

#include "common/utils/uuid.h"

namespace zentra::component::slowdown {
namespace {

using namespace std::chrono_literals;

// A uniform fraction in [0, 1) from 53 random bits.
double RandomFraction() {
  std::byte raw[8]{};
  common::utils::UnsafeRandRead(raw);
  std::uint64_t bits = 0;
  std::memcpy(&bits, raw, sizeof bits);
  // Dropping 11 of 64 bits leaves 53, which a double holds exactly, so the quotient stays below 1.
  return static_cast<double>(bits >> 11) / static_cast<double>(std::uint64_t{1} << 53);
}

}  // namespace

Nanos Backoff::ForAttempt(double attempt) const {
  const Nanos min = Min > Nanos::zero() ? Min : Nanos(100ms);
  const Nanos max = Max > Nanos::zero() ? Max : Nanos(10s);
  if (min >= max) return max;
  const double factor = Factor > 0 ? Factor : 2;
  const double lo = static_cast<double>(min.count());
  double d = lo * std::pow(factor, attempt);
  if (Jitter) d = RandomFraction() * (d - lo) + lo;
  // Must precede the cast, which is undefined for values outside the 64-bit range.
  if (!(d < 9.223372036854775e18)) return max;  // also catches NaN and infinity
  const Nanos out{static_cast<std::int64_t>(d)};
  if (out < min) return min;
  if (out > max) return max;
  return out;
}

Nanos Backoff::Duration() { return ForAttempt(static_cast<double>(attempt_.fetch_add(1))); }

}  // namespace zentra::component::slowdown
