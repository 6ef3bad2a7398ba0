#include "transport/tuic/congestion/bbr_sender.h"

#include <gtest/gtest.h>

#include <vector>

namespace zentra::transport::tuic::congestion {
namespace {

using common::congestion::kMillisecond;
using common::congestion::ManualClock;

TEST(MaxFilter, KeepsBestThreeAndExpires) {
  MaxFilter f(10);
  f.Update(100, 1);
  EXPECT_EQ(f.Best(), 100u);
  f.Update(50, 4);  // the second estimate is refreshed after a quarter window
  f.Update(70, 7);
  EXPECT_EQ(f.Best(), 100u);
  // The best ages out of the window; the second takes its place.
  f.Update(10, 12);
  EXPECT_EQ(f.Best(), 70u);
  // Nothing of the last window left: all three restart.
  f.Update(5, 40);
  EXPECT_EQ(f.Best(), 5u);
  f.Update(500, 41);
  EXPECT_EQ(f.Best(), 500u);
}

struct BbrV1Fixture : ::testing::Test {
  ManualClock clock;
  RTTStats rtt;
  std::unique_ptr<BbrSender> Make(ByteCount window_packets, ByteCount mds = 1280) {
    auto s = std::make_unique<BbrSender>(&clock, mds, window_packets * 1280, 12'800'000);
    s->SetRTTStatsProvider(&rtt);
    s->SetRandom([] { return 0; });
    return s;
  }
  // Sends `n` packets from `first` back to back, then acknowledges them one event each.
  void Round(BbrSender& s, PacketNumber& next, int n, Duration one_way, std::vector<PacketNumber> lose = {}) {
    const Time t0 = clock.Now();
    ByteCount in_flight = 0;
    std::vector<PacketNumber> sent;
    for (int i = 0; i < n; ++i) {
      s.OnPacketSent(t0, in_flight, next, 1280, true);
      in_flight += 1280;
      sent.push_back(next++);
    }
    clock.Advance(2 * one_way);
    rtt.Update(2 * one_way);
    for (PacketNumber pn : sent) {
      std::vector<AckedPacketInfo> a;
      std::vector<LostPacketInfo> l;
      if (std::find(lose.begin(), lose.end(), pn) != lose.end())
        l.push_back({pn, 1280});
      else
        a.push_back({pn, 1280, clock.Now()});
      s.OnCongestionEventEx(in_flight, clock.Now(), a, l);
      in_flight -= 1280;
      clock.Advance(10000);
    }
  }
};

TEST_F(BbrV1Fixture, WindowStaysWithinFloorAndCeiling) {
  // With the default 32-packet window the floor is 40960 bytes; the ceiling 10000 packets.
  auto s = Make(32);
  EXPECT_EQ(s->GetCongestionWindow(), 40960);
  PacketNumber next = 1;
  for (int r = 0; r < 20; ++r) Round(*s, next, 40, 10 * kMillisecond);
  EXPECT_GE(s->RawCongestionWindow(), 40960);
  EXPECT_LE(s->RawCongestionWindow(), 10000 * 1280);
}

TEST_F(BbrV1Fixture, BeforeSmoothedRttEstimateIsInfiniteAndTargetIsFloor) {
  auto s = std::make_unique<BbrSender>(&clock, 1280, 4 * 1280, 12'800'000);
  EXPECT_EQ(s->BandwidthEstimate(), common::congestion::kInfiniteBandwidth);
  s->OnPacketSent(clock.Now(), 0, 1, 1280, true);
  clock.Advance(10 * kMillisecond);
  std::vector<AckedPacketInfo> a{{1, 1280, clock.Now()}};
  s->OnCongestionEventEx(1280, clock.Now(), a, {});
  // Fewer bytes acknowledged than the initial window: the window grows by what was acked.
  EXPECT_EQ(s->RawCongestionWindow(), 5120 + 1280);
}

TEST_F(BbrV1Fixture, ZeroByteAckGivesNoSample) {
  auto s = Make(32);
  s->OnPacketSent(clock.Now(), 0, 1, 1280, true);
  clock.Advance(30 * kMillisecond);
  std::vector<AckedPacketInfo> a{{1, 0, clock.Now()}};
  s->OnCongestionEventEx(1280, clock.Now(), a, {});
  EXPECT_EQ(s->MinRtt(), 0);
  EXPECT_EQ(s->Sampler().TotalBytesAcked(), 0);
}

TEST_F(BbrV1Fixture, RecoveryEndsOnceAPacketSentAfterTheLossIsAcked) {
  auto s = Make(32);
  PacketNumber next = 1;
  Round(*s, next, 20, 10 * kMillisecond);
  ASSERT_EQ(s->RecoveryState(), BbrSender::Recovery::kNotInRecovery);
  // Of ten packets the first is lost, reported with the second's ack.
  const PacketNumber first = next;
  for (int i = 0; i < 10; ++i) s->OnPacketSent(clock.Now(), i * 1280, next++, 1280, true);
  clock.Advance(20 * kMillisecond);
  std::vector<AckedPacketInfo> a{{first + 1, 1280, clock.Now()}};
  std::vector<LostPacketInfo> l{{first, 1280}};
  s->OnCongestionEventEx(10 * 1280, clock.Now(), a, l);
  EXPECT_EQ(s->RecoveryState(), BbrSender::Recovery::kConservation);
  // Acks of packets sent before the loss keep it in recovery.
  for (PacketNumber pn = first + 2; pn < next; ++pn) {
    std::vector<AckedPacketInfo> more{{pn, 1280, clock.Now()}};
    s->OnCongestionEventEx(1280, clock.Now(), more, {});
  }
  EXPECT_NE(s->RecoveryState(), BbrSender::Recovery::kNotInRecovery);
  EXPECT_LE(s->GetCongestionWindow(), s->RawCongestionWindow());
  // A later lossless round, sent after the loss, ends it.
  Round(*s, next, 10, 10 * kMillisecond);
  EXPECT_EQ(s->RecoveryState(), BbrSender::Recovery::kNotInRecovery);
}

TEST_F(BbrV1Fixture, EachNewerAckCountsAsANewRound) {
  auto s = Make(32);
  PacketNumber next = 1;
  Round(*s, next, 5, 10 * kMillisecond);
  EXPECT_EQ(s->RoundTripCount(), 5);
}

TEST_F(BbrV1Fixture, ProbeBwNeverStartsInTheDrainingPhase) {
  for (std::uint64_t draw : {0ull, 1ull, 6ull, 7ull, 13ull, 0xFFFFFFFFFFFFFFFFull}) {
    auto s = Make(32);
    s->SetRandom([draw] { return draw; });
    PacketNumber next = 1;
    // A flat rate for several rounds reaches full bandwidth, drains and enters ProbeBW.
    for (int r = 0; r < 12 && s->CurrentMode() != BbrSender::Mode::kProbeBW; ++r) Round(*s, next, 4, 10 * kMillisecond);
    ASSERT_EQ(s->CurrentMode(), BbrSender::Mode::kProbeBW) << draw;
    EXPECT_NE(s->CycleOffset(), 1) << draw;
    EXPECT_NE(s->PacingGain(), 0.75) << draw;
  }
}

TEST_F(BbrV1Fixture, AckAggregationIsMeasuredInBytes) {
  auto s = Make(32);
  PacketNumber next = 1;
  for (int r = 0; r < 6; ++r) Round(*s, next, 20, 10 * kMillisecond);
  // Acks arrive far faster than the filtered rate: the excess is a few packets' worth, not bits × ns.
  EXPECT_LT(s->MaxAckHeight(), 20u * 1280 * 4);
}

}  // namespace
}  // namespace zentra::transport::tuic::congestion
