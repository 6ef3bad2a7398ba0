/*
 * Checks the sender and its pacer with plain arithmetic on chosen times, rates and packet counts,
 * so no socket or real clock is involved. The tests build new senders, feed them RTT values or
 * acked and lost counts, and compare the resulting window, rate or send time with worked figures.
 * The ack rate links the parts: it divides both the window and the pacing rate. The last suite
 * runs a sender over a simulated link and only bounds the goodput.
 */
#include "transport/hysteria/congestion/brutal.h"

#include <gtest/gtest.h>

#include "testing/netsim/netsim.h"

namespace zentra::transport::hysteria::congestion {
namespace {

using common::congestion::kMillisecond;
using common::congestion::kSecond;

TEST(Brutal, WindowFromRttAndAckRate) {
  BrutalSender s(1'000'000);
  EXPECT_EQ(s.GetCongestionWindow(), 10240);  // no RTT sample yet
  RTTStats rtt;
  rtt.Set(50 * kMillisecond, 100 * kMillisecond, 50 * kMillisecond);
  s.SetRTTStatsProvider(&rtt);
  // The larger RTT, 100 ms, counts: 1,000,000 B/s × 0.1 s × 1.5 = 150,000.
  EXPECT_EQ(s.GetCongestionWindow(), 150'000);
  // 40 + 10 is exactly the 50 samples needed before the ratio is used.
  s.UpdateAckRate(100 * kSecond, 40, 10);
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8);
  // 150,000 / 0.8 = 187,500; the in-flight check below is strict, so a full window blocks.
  EXPECT_EQ(s.GetCongestionWindow(), 187'500);
  EXPECT_TRUE(s.CanSend(187'499));
  EXPECT_FALSE(s.CanSend(187'500));
}

TEST(Brutal, WindowCoversOneTimerGranularityOnSubMillisecondPaths) {
  // A loopback round trip of 100 µs would give 150 bytes at 1 MB/s; the
  // window spans 1 ms instead.
  BrutalSender s(1'000'000);
  RTTStats rtt;
  rtt.Set(100'000, 80'000, 40'000);
  s.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s.GetCongestionWindow(), 1'500);
  BrutalSender fast(50'000'000);
  fast.SetRTTStatsProvider(&rtt);
  // 50,000,000 B/s × 0.001 s × 1.5 = 75,000.
  EXPECT_EQ(fast.GetCongestionWindow(), 75'000);
}

struct AckRateCase {
  std::uint64_t acked, lost;
  double rate;
};
class BrutalAckRate : public ::testing::TestWithParam<AckRateCase> {};
TEST_P(BrutalAckRate, FromOneSecond) {
  BrutalSender s(1'000'000);
  s.UpdateAckRate(100 * kSecond, GetParam().acked, GetParam().lost);
  EXPECT_DOUBLE_EQ(s.AckRate(), GetParam().rate);
}
// 30 of 50 is 0.6, raised to the 0.8 floor. 45 + 4 and 10 + 39 are 49 samples, one too few, so the
// rate stays 1.0 however heavy the loss.
INSTANTIATE_TEST_SUITE_P(Cases, BrutalAckRate,
                         ::testing::Values(AckRateCase{40, 10, 0.8}, AckRateCase{30, 20, 0.8},
                                           AckRateCase{45, 4, 1.0}, AckRateCase{10, 39, 1.0},
                                           AckRateCase{90, 10, 0.9}, AckRateCase{100, 0, 1.0}));

TEST(Brutal, OldSecondsAreNotSummedAndSlotsReset) {
  BrutalSender s(1'000'000);
  s.UpdateAckRate(100 * kSecond, 0, 60);  // second 100, slot 0
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8);
  // 106 % 5 is slot 1, so slot 0 still holds second 100; it is skipped because 100 < 106 - 5.
  s.UpdateAckRate(106 * kSecond, 50, 0);  // six seconds later: second 100 is out of the window
  EXPECT_DOUBLE_EQ(s.AckRate(), 1.0);
  BrutalSender t(1'000'000);
  t.UpdateAckRate(100 * kSecond, 60, 0);
  t.UpdateAckRate(105 * kSecond, 20, 20);  // same slot, newer second: the old counts go
  // Only 40 samples remain, hence 1.0; had the old 60 been kept, 80 of 100 would give 0.8.
  EXPECT_DOUBLE_EQ(t.AckRate(), 1.0);
}

TEST(BrutalPacer, BurstWaitAndStart) {
  BrutalSender slow(1'000'000);
  // 2 ms at this rate is 2,000 bytes, so the floor of 10 × 1252 applies; at 10 MB/s the 2 ms
  // share, 20,000, wins.
  EXPECT_EQ(slow.Pacer().MaxBurstSize(), 12520);
  BrutalSender fast(10'000'000);
  EXPECT_EQ(fast.Pacer().MaxBurstSize(), 20'000);
  // Right after creation: a full burst, send at once.
  EXPECT_EQ(slow.Pacer().Budget(kSecond), 12520);
  EXPECT_EQ(slow.TimeUntilSend(0), 0);
  EXPECT_TRUE(slow.HasPacingBudget(kSecond));

  BrutalSender a(125'200);
  // The last-sent time must not be zero, which the pacer reads as nothing sent yet and answers
  // with a full burst.
  a.MutablePacer().SetState(0, kSecond);
  // 1252 missing bytes / 125,200 B/s = 10 ms. The rate of b needs only 10 µs, which is raised to
  // the 1 ms minimum.
  EXPECT_EQ(a.TimeUntilSend(0), kSecond + 10 * kMillisecond);
  BrutalSender b(125'200'000);
  b.MutablePacer().SetState(0, kSecond);
  EXPECT_EQ(b.TimeUntilSend(0), kSecond + kMillisecond);
  // A long idle at a high rate saturates at the burst instead of wrapping.
  BrutalSender c(std::uint64_t{1} << 40);
  c.MutablePacer().SetState(0, kSecond);
  EXPECT_EQ(c.Pacer().Budget(kSecond + 100'000 * kSecond), c.Pacer().MaxBurstSize());
}

TEST(Brutal, LossRaisesPacingUpToAQuarter) {
  BrutalSender s(1'000'000);
  EXPECT_EQ(s.PacingRate(), 1'000'000);
  s.UpdateAckRate(100 * kSecond, 10, 90);
  // The ratio 0.1 is held at 0.8, and 1,000,000 / 0.8 = 1,250,000.
  EXPECT_EQ(s.PacingRate(), 1'250'000);
}

struct BrutalSimCase {
  double loss;
};
class BrutalSim : public ::testing::TestWithParam<BrutalSimCase> {};
TEST_P(BrutalSim, HoldsNearTargetUnderLoss) {
  // Target 80 Mbit/s on a 100 Mbit/s, 40 ms link.
  common::congestion::ManualClock clock(1000 * kSecond);
  BrutalSender s(10'000'000);
  testing::netsim::Link link;
  link.rate_bps = 100'000'000;
  link.one_way_delay = 20 * kMillisecond;
  link.loss_rate = GetParam().loss;
  link.duration = 20 * kSecond;
  const auto r = testing::netsim::Run(s, clock, link);
  // The accepted band is 72 to 84 Mbit/s.
  EXPECT_GT(r.goodput_bps, 0.9 * 80e6) << r.goodput_bps;
  EXPECT_LT(r.goodput_bps, 1.05 * 80e6) << r.goodput_bps;
}
INSTANTIATE_TEST_SUITE_P(Loss, BrutalSim, ::testing::Values(BrutalSimCase{0}, BrutalSimCase{0.01}, BrutalSimCase{0.05}));

}  // namespace
}  // namespace zentra::transport::hysteria::congestion
