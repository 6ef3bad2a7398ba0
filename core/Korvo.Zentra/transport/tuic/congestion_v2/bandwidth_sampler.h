/*
 * Stores a record for each sent packet and turns acknowledgements into rate and RTT samples. The
 * caller reports packets as they leave, hands over acked and lost packets in one batch per
 * congestion event, and afterwards drops records it no longer needs. The running totals of sent,
 * acked and lost bytes let a caller read a value before an event and subtract it afterwards to get
 * that event's share. A tracker beside the samples keeps a windowed maximum, counted in round
 * trips, which the sender adds to its window.
 */
#pragma once
// The delivery-rate estimator of the second-generation BBR: per-packet totals
// at sending, one sample per congestion event (largest delivery rate,
// smallest RTT, send-time state of the newest packet) and the largest
// excess of acknowledged bytes over the expected delivery of recent rounds.

#include <cstdint>
#include <span>

#include "common/congestion/congestion.h"
#include "transport/tuic/congestion_v2/packet_number_indexed_queue.h"
#include "transport/tuic/congestion_v2/windowed_filter.h"

namespace zentra::transport::tuic::congestion_v2 {

using common::congestion::AckedPacketInfo;
using common::congestion::Bandwidth;
using common::congestion::ByteCount;
using common::congestion::Duration;
using common::congestion::LostPacketInfo;
using common::congestion::Time;

using RoundTripCount = std::uint64_t;

// A positive result ranks a above b, which makes the windowed filter keep the largest value.
struct MaxBandwidthCompare {
  int operator()(Bandwidth a, Bandwidth b) const { return a > b ? 1 : a < b ? -1 : 0; }
};
using MaxBandwidthFilter = WindowedFilter<Bandwidth, RoundTripCount, MaxBandwidthCompare>;

// Snapshot belonging to the moment a packet is sent. With is_valid false the other fields carry no
// information, so readers must test it first.
struct SendTimeState {
  bool is_valid = false;
  bool is_app_limited = false;
  ByteCount total_bytes_sent = 0, total_bytes_acked = 0, total_bytes_lost = 0;
  /// Bytes in flight including the packet itself.
  ByteCount bytes_in_flight = 0;
};

struct ExtraAckedEvent {
  ByteCount extra_acked = 0;
  ByteCount bytes_acked = 0;
  Duration time_delta = 0;
  RoundTripCount round = 0;
};
struct MaxExtraAckedCompare {
  int operator()(const ExtraAckedEvent& a, const ExtraAckedEvent& b) const {
    return a.extra_acked > b.extra_acked ? 1 : a.extra_acked < b.extra_acked ? -1 : 0;
  }
};

/// The ack-aggregation tracker.
class MaxAckHeightTracker {
 public:
  explicit MaxAckHeightTracker(RoundTripCount window) : filter_(window) {}
  ByteCount Get() const { return filter_.GetBest().extra_acked; }
  ByteCount Update(Bandwidth estimate, bool is_new_max, RoundTripCount round, PacketNumber last_sent,
                   PacketNumber last_acked, Time ack_time, ByteCount bytes_acked);
  std::uint64_t NumAckAggregationEpochs() const { return num_epochs_; }

 private:
  void StartNewEpoch(Time t, ByteCount bytes, PacketNumber last_sent);
  WindowedFilter<ExtraAckedEvent, RoundTripCount, MaxExtraAckedCompare> filter_;
  Time epoch_start_ = 0;
  ByteCount epoch_bytes_ = 0;
  PacketNumber last_sent_before_epoch_ = common::congestion::kInvalidPacketNumber;
  std::uint64_t num_epochs_ = 0;
  double threshold_ = 1.0;
};

struct CongestionEventSample {
  // Stays 0 when the event acknowledged nothing, as in an event made of losses.
  Bandwidth sample_max_bandwidth = 0;
  bool sample_is_app_limited = false;
  // The infinite value means no RTT was measured; a caller must skip it rather than store it as a
  // minimum.
  Duration sample_rtt = common::congestion::kInfiniteRTT;
  SendTimeState last_packet_send_state;
};

class BandwidthSampler {
 public:
  explicit BandwidthSampler(RoundTripCount max_height_window);

  // bytes_in_flight excludes the packet itself: 0 marks a send after idle, which starts a fresh
  // measuring interval.
  void OnPacketSent(Time sent_time, PacketNumber number, ByteCount bytes, ByteCount bytes_in_flight,
                    bool is_retransmittable);
  CongestionEventSample OnCongestionEvent(Time ack_time, std::span<const AckedPacketInfo> acked, Bandwidth best,
                                          Bandwidth upper_bound, std::span<const LostPacketInfo> lost,
                                          RoundTripCount round);
  SendTimeState OnPacketLost(PacketNumber number, ByteCount bytes_lost);
  // Moves the end of the limited phase to the newest packet sent, so a repeated call after further
  // sends extends the phase.
  void OnAppLimited() {
    is_app_limited_ = true;
    end_of_app_limited_phase_ = last_sent_packet_;
  }
  bool IsAppLimited() const { return is_app_limited_; }
  // Records below least_unacked go and least_unacked itself stays: with 1 to 10 tracked, passing 4
  // leaves 4 to 10.
  void RemoveObsoletePackets(PacketNumber least_unacked) { states_.RemoveUpTo(least_unacked); }

  ByteCount TotalBytesSent() const { return total_bytes_sent_; }
  ByteCount TotalBytesAcked() const { return total_bytes_acked_; }
  ByteCount TotalBytesLost() const { return total_bytes_lost_; }
  PacketNumber LastSentPacket() const { return last_sent_packet_; }
  ByteCount MaxAckHeight() const { return tracker_.Get(); }
  std::size_t TrackedPackets() const { return states_.NumberOfPresentEntries(); }

 private:
  // Holds the last-acked values as they stood at sending, which give the start of the interval
  // over which the packet's rate is measured.
  struct State {
    Time sent_time = 0;
    ByteCount size = 0;
    ByteCount total_bytes_sent_at_last_acked_packet = 0;
    Time last_acked_packet_sent_time = 0, last_acked_packet_ack_time = 0;
    SendTimeState send_time_state;
  };
  struct PacketSample {
    Bandwidth bandwidth = 0;
    Duration rtt = 0;
    // Infinity can never be the smaller of two rates, so an unset send rate does not limit the
    // sample.
    Bandwidth send_rate = common::congestion::kInfiniteBandwidth;
    SendTimeState state_at_send;
  };
  PacketSample OnPacketAcked(Time ack_time, PacketNumber number);
  void OnAckEventEnd(Bandwidth estimate, bool is_new_max, RoundTripCount round);

  ByteCount total_bytes_sent_ = 0, total_bytes_acked_ = 0, total_bytes_lost_ = 0;
  ByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  Time last_acked_packet_sent_time_ = 0, last_acked_packet_ack_time_ = 0;
  PacketNumber last_sent_packet_ = common::congestion::kInvalidPacketNumber;
  PacketNumber last_acked_packet_ = common::congestion::kInvalidPacketNumber;
  bool is_app_limited_ = false;
  PacketNumber end_of_app_limited_phase_ = common::congestion::kInvalidPacketNumber;
  PacketNumberIndexedQueue<State> states_;
  MaxAckHeightTracker tracker_;
  ByteCount total_bytes_acked_after_last_ack_event_ = 0;
};

}  // namespace zentra::transport::tuic::congestion_v2
