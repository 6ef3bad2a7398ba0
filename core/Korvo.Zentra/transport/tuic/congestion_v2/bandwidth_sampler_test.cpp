/*
 * Checks a ring buffer, a packet queue and a windowed filter, then the bandwidth sampler with
 * hand-made send and ack times. The container tests pin growth, refusal and expiry at their
 * boundaries. The sampler tests report sends first and a congestion event after, because a rate or
 * RTT needs the stored send record.
 */
#include "transport/tuic/congestion_v2/bandwidth_sampler.h"

#include <gtest/gtest.h>

#include <vector>

#include "transport/tuic/congestion_v2/packet_number_indexed_queue.h"
#include "transport/tuic/congestion_v2/ring_buffer.h"

namespace zentra::transport::tuic::congestion_v2 {
namespace {

using common::congestion::kMillisecond;
using common::congestion::kSecond;

TEST(RingBuffer, FifthPushIntoFullRingWithMovedHeadDoubles) {
  RingBuffer<int> r(4);
  for (int i = 0; i < 4; ++i) r.PushBack(i);
  EXPECT_EQ(r.PopFront(), 0);
  EXPECT_EQ(r.PopFront(), 1);
  r.PushBack(4);
  r.PushBack(5);  // full again, head at slot 2
  ASSERT_EQ(r.Len(), 4u);
  ASSERT_EQ(r.Head(), 2u);
  // Growth from 4 to 8 slots also has to unwrap the contents: 4 and 5 sat in slots 0 and 1, yet
  // the order 2 to 6 must land in slots 0 to 4.
  r.PushBack(6);
  EXPECT_EQ(r.Slots(), 8u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(r.Slot(i), static_cast<int>(i) + 2) << i;
  EXPECT_EQ(r.Len(), 5u);
  EXPECT_EQ(r.Front(), 2);
  EXPECT_EQ(r.Back(), 6);
}

TEST(PacketNumberIndexedQueue, GapsRefusalsAndRemoval) {
  PacketNumberIndexedQueue<int> q;
  EXPECT_FALSE(q.Emplace(-1, 0));
  EXPECT_TRUE(q.Emplace(10, 10));
  EXPECT_TRUE(q.Emplace(14, 14));
  EXPECT_EQ(q.NumberOfPresentEntries(), 2u);
  EXPECT_EQ(q.EntrySlotsUsed(), 5u);
  EXPECT_EQ(q.Get(12), nullptr);
  ASSERT_NE(q.Get(14), nullptr);
  EXPECT_EQ(*q.Get(14), 14);
  EXPECT_FALSE(q.Emplace(14, 0));
  // 11 is refused although its slot is an empty gap: numbers must rise above the newest entry.
  EXPECT_FALSE(q.Emplace(11, 0));
  EXPECT_EQ(q.EntrySlotsUsed(), 5u);
  // Removes 10 and also skips the empty slot 13, so 14 becomes the front.
  q.RemoveUpTo(12);
  EXPECT_EQ(q.FirstPacket(), 14);
  EXPECT_EQ(q.NumberOfPresentEntries(), 1u);
  q.RemoveUpTo(15);
  EXPECT_EQ(q.FirstPacket(), -1);
  EXPECT_EQ(q.Get(14), nullptr);
}

TEST(WindowedFilter, ResetsWhenNothingOfTheWindowIsLeft) {
  MaxBandwidthFilter f(10);
  f.Update(100, 1);
  f.Update(50, 4);
  f.Update(70, 7);
  EXPECT_EQ(f.GetBest(), 100u);
  // Round 12 is 11 past round 1, beyond the window of 10, so 100 expires and the 70 of round 7
  // takes over.
  f.Update(10, 12);
  EXPECT_EQ(f.GetBest(), 70u);
  // At round 40 even round 7 is 33 behind, so the new value replaces everything although it is the
  // smallest.
  f.Update(5, 40);
  EXPECT_EQ(f.GetBest(), 5u);
}

TEST(BandwidthSampler, FirstAckGivesRttAndLossOnlyEventGivesNone) {
  BandwidthSampler s(10);
  const Time t0 = kSecond;
  s.OnPacketSent(t0, 1, 1000, 0, true);
  s.OnPacketSent(t0 + kMillisecond, 2, 1000, 1000, true);
  s.OnPacketSent(t0 + 2 * kMillisecond, 3, 1000, 2000, true);
  std::vector<AckedPacketInfo> a{{1, 1000, t0 + 40 * kMillisecond}};
  auto ev = s.OnCongestionEvent(t0 + 40 * kMillisecond, a, 0, common::congestion::kInfiniteBandwidth, {}, 1);
  EXPECT_EQ(ev.sample_rtt, 40 * kMillisecond);
  EXPECT_TRUE(ev.last_packet_send_state.is_valid);
  EXPECT_EQ(ev.last_packet_send_state.bytes_in_flight, 1000);

  std::vector<LostPacketInfo> l{{2, 1000}};
  auto lost = s.OnCongestionEvent(t0 + 50 * kMillisecond, {}, 0, common::congestion::kInfiniteBandwidth, l, 1);
  EXPECT_EQ(lost.sample_rtt, common::congestion::kInfiniteRTT);
  EXPECT_EQ(lost.sample_max_bandwidth, 0u);
  EXPECT_EQ(s.TotalBytesLost(), 1000);

  std::vector<AckedPacketInfo> b{{3, 1000, t0 + 50 * kMillisecond}};
  auto ev3 = s.OnCongestionEvent(t0 + 50 * kMillisecond, b, 0, common::congestion::kInfiniteBandwidth, {}, 2);
  // Send rate: 2000 bytes over 2 ms; ack rate: 2000 bytes over 50 ms. The smaller wins.
  EXPECT_EQ(ev3.sample_max_bandwidth, 2000ull * 1'000'000'000 / (50 * kMillisecond) * 8);
}

TEST(BandwidthSampler, IdleSendStartsAFreshInterval) {
  BandwidthSampler s(10);
  s.OnPacketSent(kSecond, 1, 1200, 0, true);
  // The third field is 0, and the expected rate still holds because the event's own ack time is
  // used.
  std::vector<AckedPacketInfo> a{{1, 1200, 0}};
  s.OnCongestionEvent(kSecond + 20 * kMillisecond, a, 0, common::congestion::kInfiniteBandwidth, {}, 1);
  // Much later, with nothing in flight: rates are measured from this packet's own send time.
  const Time t = 5 * kSecond;
  // Zero in flight restarts the interval at t; measured from packet 1, the idle gap of nearly 4 s
  // would swamp the 25 ms.
  s.OnPacketSent(t, 2, 1200, 0, true);
  s.OnPacketSent(t + 5 * kMillisecond, 3, 1200, 1200, true);
  std::vector<AckedPacketInfo> b{{2, 1200, 0}, {3, 1200, 0}};
  auto ev = s.OnCongestionEvent(t + 25 * kMillisecond, b, 0, common::congestion::kInfiniteBandwidth, {}, 2);
  // Packet 3: sent 2400 bytes over 5 ms, acked 2400 bytes over 25 ms.
  EXPECT_EQ(ev.sample_max_bandwidth, 2400ull * 1'000'000'000 / (25 * kMillisecond) * 8);
}

}  // namespace
}  // namespace zentra::transport::tuic::congestion_v2
