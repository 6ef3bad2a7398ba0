/*
 * Checks the computed waits against exact values, and against bounds where jitter makes them
 * random.
 */
#include "component/slowdown/backoff.h"

#include <gtest/gtest.h>

namespace zentra::component::slowdown {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, ZeroFieldsUseDefaults) {
  Backoff b;
  EXPECT_EQ(b.ForAttempt(0), Nanos(100ms));
  // 100 ms doubled three times.
  EXPECT_EQ(b.ForAttempt(3), Nanos(800ms));
  EXPECT_EQ(b.ForAttempt(10), Nanos(10s));
  EXPECT_EQ(b.ForAttempt(5000), Nanos(10s));  // beyond the 64-bit range
}

TEST(Backoff, MinAboveMaxGivesMax) {
  Backoff b(0, true, 10s, 5s);
  for (double a : {0.0, 1.0, 7.0}) EXPECT_EQ(b.ForAttempt(a), Nanos(5s));
}

TEST(Backoff, SeriesWithoutJitter) {
  Backoff b(2, false, 10ms, 1s);
  // The eighth wait would be 1280 ms, so from there on the 1 s maximum applies.
  const std::chrono::milliseconds want[] = {10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1s, 1s, 1s};
  for (auto w : want) EXPECT_EQ(b.Duration(), Nanos(w));
  EXPECT_EQ(b.Attempt(), 10);
  b.Reset();
  EXPECT_EQ(b.Duration(), Nanos(10ms));
}

TEST(Backoff, JitterStaysBetweenMinAndComputed) {
  Backoff b(2, true, 10ms, 1s);
  for (int i = 0; i < 200; ++i) {
    // Without jitter attempt 3 gives 10 ms times 8, hence the upper bound of 80 ms.
    const auto d = b.ForAttempt(3);
    EXPECT_GE(d, Nanos(10ms));
    EXPECT_LE(d, Nanos(80ms));
  }
}

}  // namespace
}  // namespace zentra::component::slowdown
