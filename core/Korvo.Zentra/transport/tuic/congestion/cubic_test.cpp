#include "transport/tuic/congestion/cubic.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/netsim/netsim.h"

namespace zentra::transport::tuic::congestion {
namespace {

using common::congestion::kMillisecond;
using common::congestion::kSecond;
using common::congestion::ManualClock;

TEST(Pacer, BurstAndWaitFollowTheRate) {
  // A pacing rate of 1250000 B/s (10 Mbit/s): the burst is ten packets, not 2 ms worth.
  std::uint64_t estimate = 8'000'000;  // bits/s: paces at 1000000 × 5 ÷ 4 B/s
  Pacer p([&] { return estimate; });
  EXPECT_EQ(p.AdjustedBandwidth(), 1'250'000u);
  EXPECT_EQ(p.MaxBurstSize(), 12520);
  EXPECT_EQ(p.Budget(5 * kSecond), 12520);
  EXPECT_EQ(p.TimeUntilSend(), 0);
  const Time t0 = 5 * kSecond;
  for (int i = 0; i < 10; ++i) p.SentPacket(t0, 1252);
  EXPECT_EQ(p.BudgetAtLastSent(), 0);
  EXPECT_EQ(p.TimeUntilSend(), t0 + 1'001'600);
  // A packet larger than the budget leaves it at 0, not negative.
  p.SentPacket(t0 + 1000, 5000);
  EXPECT_EQ(p.BudgetAtLastSent(), 0);
  // A very high rate still waits 1 ms.
  estimate = 8'000'000'000'000;
  EXPECT_EQ(p.TimeUntilSend(), t0 + 1000 + kMillisecond);
}

TEST(Pacer, InfiniteEstimateStartsWithTenPackets) {
  Pacer p([] { return common::congestion::kInfiniteBandwidth; });
  EXPECT_EQ(p.BudgetAtLastSent(), 12520);
}

TEST(Cubic, StartsAtInitialWindowAndCapsAtTwentyThousandPackets) {
  ManualClock clock;
  CubicSender s(&clock, false, 1280, 32 * 1280, 20000 * 1280);
  EXPECT_EQ(s.GetCongestionWindow(), 40960);
  EXPECT_TRUE(s.InSlowStart());
  RTTStats rtt;
  rtt.Update(10 * kMillisecond);
  s.SetRTTStatsProvider(&rtt);
  // Window-limited slow start grows one packet per ack, up to the ceiling only.
  for (PacketNumber n = 0; n < 30000; ++n) {
    s.OnPacketSent(clock.Now(), s.GetCongestionWindow(), n, 1280, true);
    s.OnPacketAcked(n, 1280, s.GetCongestionWindow(), clock.Now());
  }
  EXPECT_EQ(s.GetCongestionWindow(), 20000 * 1280);
}

TEST(Cubic, NewRenoLossCutsToSeventyPercentWithFloor) {
  ManualClock clock;
  CubicSender s(&clock, true, 1000, 100000, 20000 * 1000);
  s.OnPacketSent(clock.Now(), 0, 1, 1000, true);
  s.OnCongestionEvent(1, 1000, 100000);
  EXPECT_EQ(s.GetCongestionWindow(), 70000);
  EXPECT_EQ(s.SlowStartThreshold(), 70000);
  // A loss of a packet sent before the cut changes nothing.
  s.OnCongestionEvent(1, 1000, 70000);
  EXPECT_EQ(s.GetCongestionWindow(), 70000);

  CubicSender small(&clock, true, 1000, 2800, 20000 * 1000);
  small.OnPacketSent(clock.Now(), 0, 1, 1000, true);
  small.OnCongestionEvent(1, 1000, 2800);
  EXPECT_EQ(small.GetCongestionWindow(), 2000);
}

TEST(Cubic, FirstLossAndEpochOrigin) {
  ManualClock clock;
  CubicSender s(&clock, false, 1280, 128000, 20000 * 1280);
  RTTStats rtt;
  rtt.Update(50 * kMillisecond);
  s.SetRTTStatsProvider(&rtt);
  s.OnPacketSent(clock.Now(), 0, 1, 1280, true);
  s.OnCongestionEvent(1, 1280, 128000);
  EXPECT_EQ(s.GetCongestionWindow(), 89600);
  EXPECT_EQ(s.CubicState().LastMaxCongestionWindow(), 128000);
  // The next window-limited ack after the recovery point opens an epoch.
  s.OnPacketSent(clock.Now(), 89600, 2, 1280, true);
  s.OnPacketAcked(2, 1280, 89600, clock.Now());
  EXPECT_EQ(s.CubicState().OriginPointCongestionWindow(), 128000);
  EXPECT_EQ(s.CubicState().TimeToOriginPoint(), 4316u);
  EXPECT_EQ(static_cast<std::uint32_t>(std::cbrt(2095105.0 * 38400)), 4316u);
}

TEST(Cubic, LossBelowLastMaxRemembersEightyFivePercent) {
  ManualClock clock;
  Cubic c(&clock);
  c.SetLastMaxCongestionWindow(128000 + 1280 + 1);
  EXPECT_EQ(c.CongestionWindowAfterPacketLoss(128000), 89600);
  EXPECT_EQ(c.LastMaxCongestionWindow(), 108800);
}

TEST(Cubic, IdleWindowDoesNotGrowAndEndsEpoch) {
  ManualClock clock;
  CubicSender s(&clock, false, 1280, 128000, 20000 * 1280);
  RTTStats rtt;
  rtt.Update(50 * kMillisecond);
  s.SetRTTStatsProvider(&rtt);
  s.OnPacketSent(clock.Now(), 0, 1, 1280, true);
  s.OnCongestionEvent(1, 1280, 128000);
  s.OnPacketSent(clock.Now(), 89600, 2, 1280, true);
  s.OnPacketAcked(2, 1280, 89600, clock.Now());
  ASSERT_NE(s.CubicState().Epoch(), 0);
  const ByteCount w = s.GetCongestionWindow();
  s.OnPacketSent(clock.Now(), 1000, 3, 1280, true);
  s.OnPacketAcked(3, 1280, 1000, clock.Now());  // far below the window
  EXPECT_EQ(s.GetCongestionWindow(), w);
  EXPECT_EQ(s.CubicState().Epoch(), 0);
}

TEST(HybridSlowStart, DecidesOnEighthSampleAndNotBelowSixteenPackets) {
  HybridSlowStart h;
  h.OnPacketSent(100);
  const Duration min = 100 * kMillisecond;
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(h.ShouldExitSlowStart(120 * kMillisecond, min, 32)) << i;
  EXPECT_FALSE(h.Found());
  // Eighth sample: current min 120 ms > 100 ms + 12.5 ms.
  EXPECT_TRUE(h.ShouldExitSlowStart(120 * kMillisecond, min, 32));
  HybridSlowStart small;
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(small.ShouldExitSlowStart(200 * kMillisecond, min, 15));
  EXPECT_TRUE(small.Found());
  // Below the 4 ms floor of the threshold nothing is found.
  HybridSlowStart quiet;
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(quiet.ShouldExitSlowStart(13 * kMillisecond, 10 * kMillisecond, 32));
  EXPECT_FALSE(quiet.Found());
}

TEST(Cubic, SmallerDatagramSizeIsIgnored) {
  ManualClock clock;
  CubicSender s(&clock, false, 1280, 2560, 20000 * 1280);
  s.SetMaxDatagramSize(1200);
  EXPECT_EQ(s.GetCongestionWindow(), 2560);
  s.SetMaxDatagramSize(1400);  // the minimum window follows the size
  EXPECT_EQ(s.GetCongestionWindow(), 2800);
}

TEST(CubicSim, BacksOffOnLossAndStillFillsTheLink) {
  ManualClock clock;
  testing::netsim::Link link;
  link.rate_bps = 100'000'000;
  link.one_way_delay = 20 * kMillisecond;
  link.duration = 20 * kSecond;
  CubicSender clean(&clock, false, 1252, 32 * 1252, 20000 * 1252);
  const auto r0 = testing::netsim::Run(clean, clock, link);
  EXPECT_GT(r0.goodput_bps, 0.7 * 100e6);

  ManualClock clock2;
  link.loss_rate = 0.01;
  CubicSender lossy(&clock2, false, 1252, 32 * 1252, 20000 * 1252);
  const auto r1 = testing::netsim::Run(lossy, clock2, link);
  EXPECT_GT(r1.lost, 0u);
  EXPECT_LT(r1.goodput_bps, r0.goodput_bps);
  // The window stays far below the ceiling: losses cut it.
  EXPECT_LT(lossy.GetCongestionWindow(), 20000 * 1252 / 4);
}

}  // namespace
}  // namespace zentra::transport::tuic::congestion
