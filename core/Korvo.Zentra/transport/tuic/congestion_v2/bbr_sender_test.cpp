/*
 * Exercises the pacer and the sender in three ways: arithmetic on fresh objects, scripted send and
 * ack sequences on a manual clock, and simulated transfers over a link. The scripted tests share a
 * fixture that keeps its own count of bytes in flight and feeds it to the sender. They must
 * advance the clock between a send and its ack to produce an RTT.
 */
#include "transport/tuic/congestion_v2/bbr_sender.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/netsim/netsim.h"

namespace zentra::transport::tuic::congestion_v2 {
namespace {

using common::congestion::kMillisecond;
using common::congestion::kSecond;
using common::congestion::ManualClock;

TEST(Bbr2Pacer, OverflowedBudgetIsCappedAtBurst) {
  std::int64_t rate = std::int64_t{1} << 40;
  Pacer p([&] { return rate; });
  EXPECT_EQ(p.BudgetAtLastSent(), 12800);
  p.SetState(0, kSecond);
  // rate × elapsed is 1.5 × 2^63 and wraps negative; the guard makes it 2^62 − 1, then the burst limit.
  const Time later = kSecond + 3 * (std::int64_t{1} << 22);
  // The burst is 2 ms worth of the rate, 2,199,023,255 bytes here.
  EXPECT_EQ(p.MaxBurstSize(), (std::int64_t{1} << 40) * 2'000'000 / 1'000'000'000);
  EXPECT_EQ(p.Budget(later), p.MaxBurstSize());
  rate = 65536;
  // 2 ms at 65,536 bytes per second is just 131 bytes, so the 12,800 floor applies; the lambda
  // reads rate by reference and sees the change.
  EXPECT_EQ(p.MaxBurstSize(), 12800);
}

TEST(Bbr2, NewSenderWindowPacingAndTarget) {
  ManualClock clock;
  BbrSender s(&clock, 1280, 32 * 1280, 20000 * 1280);
  EXPECT_EQ(s.GetCongestionWindow(), 40960);
  EXPECT_TRUE(s.HasPacingBudget(clock.Now()));
  EXPECT_EQ(s.TimeUntilSend(0), 0);
  EXPECT_EQ(s.BandwidthForPacer(), 65536);
  // No bandwidth sample yet: the target is the initial window × gain, at least 5120.
  EXPECT_EQ(s.GetTargetCongestionWindow(2.0), 81920);
  BbrSender tiny(&clock, 1280, 1000, 20000 * 1280);
  EXPECT_EQ(tiny.GetTargetCongestionWindow(1.0), 5120);
}

// Bytes in flight are passed as they stood before the packet or event and adjusted afterwards, as
// the sender expects. Acked lists must ascend, because the sender takes the last entry as the
// newest.
struct Bbr2Fixture : ::testing::Test {
  ManualClock clock;
  RTTStats rtt;
  PacketNumber next = 1;
  ByteCount in_flight = 0;
  std::vector<PacketNumber> Send(BbrSender& s, int n) {
    std::vector<PacketNumber> out;
    for (int i = 0; i < n; ++i) {
      s.OnPacketSent(clock.Now(), in_flight, next, 1280, true);
      in_flight += 1280;
      out.push_back(next++);
    }
    return out;
  }
  void Ack(BbrSender& s, std::vector<PacketNumber> acked, std::vector<PacketNumber> lost = {}) {
    std::vector<AckedPacketInfo> a;
    std::vector<LostPacketInfo> l;
    for (auto pn : acked) a.push_back({pn, 1280, clock.Now()});
    for (auto pn : lost) l.push_back({pn, 1280});
    s.OnCongestionEventEx(in_flight, clock.Now(), a, l);
    in_flight -= 1280 * static_cast<ByteCount>(acked.size() + lost.size());
  }
};

TEST_F(Bbr2Fixture, LossBeforeFullBandwidthDoesNotEnterRecovery) {
  BbrSender s(&clock, 1280, 32 * 1280, 20000 * 1280);
  s.SetRTTStatsProvider(&rtt);
  auto pns = Send(s, 10);
  clock.Advance(20 * kMillisecond);
  // Packet 2 is acked and packet 1 lost in one event; without the full-bandwidth condition this
  // would enter recovery.
  Ack(s, {pns[1]}, {pns[0]});
  EXPECT_EQ(s.RecoveryState(), BbrSender::Recovery::kNotInRecovery);
  EXPECT_FALSE(s.IsAtFullBandwidth());
}

TEST_F(Bbr2Fixture, RoundAdvancesOncePerEventPastTheRoundEnd) {
  BbrSender s(&clock, 1280, 32 * 1280, 20000 * 1280);
  s.SetRTTStatsProvider(&rtt);
  auto pns = Send(s, 6);
  clock.Advance(20 * kMillisecond);
  Ack(s, {pns[0], pns[1]});
  EXPECT_EQ(s.RoundTrips(), 1u);  // the round now ends at packet 6, the last sent
  Ack(s, {pns[2]});
  // 6 equals the round end rather than passing it, so the count stays at 1.
  Ack(s, {pns[5]});
  EXPECT_EQ(s.RoundTrips(), 1u);
  auto more = Send(s, 1);
  clock.Advance(20 * kMillisecond);
  Ack(s, {more[0]});
  EXPECT_EQ(s.RoundTrips(), 2u);
}

TEST_F(Bbr2Fixture, ObsoleteSamplerEntriesAreRemoved) {
  BbrSender s(&clock, 1280, 32 * 1280, 20000 * 1280);
  auto pns = Send(s, 10);  // 1..10
  clock.Advance(20 * kMillisecond);
  Ack(s, {pns[5]});  // 6: entries below 4 go
  // 1, 2 and 3 are gone; packet 6 still counts although acked, as removal goes by number.
  EXPECT_EQ(s.Sampler().TrackedPackets(), 7u);
  Ack(s, {}, {pns[7]});  // loss of 8 alone: up to and including 8 go
  EXPECT_EQ(s.Sampler().TrackedPackets(), 2u);
}

TEST_F(Bbr2Fixture, ProbeRttHoldsMinimumWindow) {
  BbrSender s(&clock, 1280, 32 * 1280, 20000 * 1280);
  s.SetRTTStatsProvider(&rtt);
  auto a = Send(s, 5);
  clock.Advance(20 * kMillisecond);
  // Packet 5 stays unacked, so the later burst does not start from zero in flight and the expiry
  // is not excused as idleness.
  Ack(s, {a[0], a[1], a[2], a[3]});
  ASSERT_EQ(s.MinRtt(), 20 * kMillisecond);
  // More than 10 s later, not after an idle period, a sample expires the minimum RTT.
  clock.Advance(11 * kSecond);
  auto b = Send(s, 10);
  clock.Advance(25 * kMillisecond);
  // The 25 ms sample replaces the expired 20 ms minimum although larger, and the expiry starts
  // ProbeRTT.
  Ack(s, {b[0]});
  ASSERT_EQ(s.CurrentMode(), BbrSender::Mode::kProbeRTT);
  EXPECT_EQ(s.GetCongestionWindow(), 5120);
  EXPECT_FALSE(s.CanSend(5120));
  EXPECT_TRUE(s.CanSend(5119));
}

TEST_F(Bbr2Fixture, ProbeBwNeverStartsInTheDrainingPhase) {
  // The draws give k = 0, 1, 6, 3 and 0, so starting offsets 0, 2, 7, 4 and 0; the remainder test
  // below leaves out the two that yield 0.
  for (std::uint64_t draw : {0ull, 1ull, 6ull, 9999ull, 12345ull}) {
    ManualClock c;
    BbrSender s(&c, 1280, 32 * 1280, 20000 * 1280);
    s.SetRandom([draw] { return draw; });
    testing::netsim::Link link;
    link.duration = 3 * kSecond;
    testing::netsim::Run(s, c, link);
    ASSERT_TRUE(s.IsAtFullBandwidth()) << draw;
    if (s.CurrentMode() == BbrSender::Mode::kProbeBW && draw % 10000 % 7 != 0) {
      EXPECT_NE(s.CycleOffset(), 1);
    }
  }
}

struct Bbr2SimCase {
  double loss;
  double min_share;
};
class Bbr2Sim : public ::testing::TestWithParam<Bbr2SimCase> {};

TEST_P(Bbr2Sim, SettlesNearTheBottleneckWithAShortQueue) {
  ManualClock clock;
  BbrSender s(&clock, 1252, 32 * 1252, 20000 * 1252);
  testing::netsim::Link link;
  link.rate_bps = 100'000'000;
  // 20 ms each way make a 40 ms RTT, which at 100 Mbit/s is the 500,000-byte product used below.
  link.one_way_delay = 20 * kMillisecond;
  link.queue_bytes = 2 * 1024 * 1024;
  link.loss_rate = GetParam().loss;
  link.duration = 20 * kSecond;
  const auto r = testing::netsim::Run(s, clock, link);
  EXPECT_GT(r.goodput_bps, GetParam().min_share * 100e6) << "goodput " << r.goodput_bps;
  EXPECT_EQ(s.CurrentMode() == BbrSender::Mode::kStartup, false);
  // The bandwidth-delay product is 500 kB. The window gain of 2 allows one more
  // BDP in flight; the queue stays near that, far from filling the 2 MiB buffer.
  EXPECT_LT(r.mean_queue_late, 1.25 * 500'000) << "queue " << r.mean_queue_late;
  const double best = static_cast<double>(s.MaxBandwidth());
  // Bounds in bits per second: the estimate must lie between 80 and 130 Mbit/s.
  EXPECT_GT(best, 0.8 * 100e6);
  EXPECT_LT(best, 1.3 * 100e6);
}

// A loss rate of 0.01 gets no allowance: both cases require more than 80 Mbit/s of goodput.
INSTANTIATE_TEST_SUITE_P(Loss, Bbr2Sim, ::testing::Values(Bbr2SimCase{0, 0.8}, Bbr2SimCase{0.01, 0.8}));

}  // namespace
}  // namespace zentra::transport::tuic::congestion_v2
