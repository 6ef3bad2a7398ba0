/*
 * Declares the window arithmetic, the slow start detector and the sender that combines them behind
 * the common congestion control interface. The owner reports each packet through the sent, acked
 * and lost callbacks and asks for slow start to be checked after RTT updates; the sender answers
 * with the window and the pacing time. RTT statistics are borrowed through a pointer, and a null
 * pointer is tolerated.
 */
#pragma once
// The loss-based sender: CUBIC window growth (RFC 8312 in integer form) or
// New Reno, with hybrid slow start ending slow start early when the RTT
// rises. It uses the per-packet callbacks only.

#include <cstdint>
#include <limits>

#include "common/congestion/congestion.h"
#include "transport/tuic/congestion/pacer.h"

namespace zentra::transport::tuic::congestion {

using common::congestion::Bandwidth;
using common::congestion::Clock;
using common::congestion::Duration;
using common::congestion::PacketNumber;
using common::congestion::RTTStats;

inline constexpr ByteCount kMaxCongestionWindowPackets = 20000;
// Far above any reachable window, so a new sender stays in slow start until a loss or the RTT
// check lowers it.
inline constexpr ByteCount kInitialSlowStartThreshold = (std::int64_t{1} << 62) - 1;

/// The CUBIC window computation; constants fixed to 1280-byte packets.
class Cubic {
 public:
  explicit Cubic(const Clock* clock) : clock_(clock) {}
  void Reset();
  /// Ends the epoch: the next growth step starts a new one.
  void OnApplicationLimited() { epoch_ = 0; }
  ByteCount CongestionWindowAfterPacketLoss(ByteCount current);
  // Takes the bytes acked by this event and the window before it, and returns the proposed window.
  // The caller applies the ceiling, and should call this only when the window was in full use.
  ByteCount CongestionWindowAfterAck(ByteCount acked, ByteCount current, Duration delay_min, Time event_time);

  float Alpha() const;
  float Beta() const;
  float BetaLastMax() const;

  Time Epoch() const { return epoch_; }
  ByteCount LastMaxCongestionWindow() const { return last_max_congestion_window_; }
  ByteCount OriginPointCongestionWindow() const { return origin_point_congestion_window_; }
  std::uint32_t TimeToOriginPoint() const { return time_to_origin_point_; }
  void SetLastMaxCongestionWindow(ByteCount w) { last_max_congestion_window_ = w; }

 private:
  const Clock* clock_;
  int num_connections_ = 1;
  // Start of the current growth curve; 0 means none is open, so event times passed in must not be
  // 0.
  Time epoch_ = 0;
  // Window at the last loss, or 85% of it when that loss came well below the earlier peak.
  ByteCount last_max_congestion_window_ = 0;
  ByteCount acked_bytes_count_ = 0;
  // The window plain TCP would have by now, in bytes; it restarts from the real window with each
  // epoch.
  ByteCount estimated_tcp_congestion_window_ = 0;
  ByteCount origin_point_congestion_window_ = 0;
  // In 1/1024 s from the start of the epoch, the same unit as the elapsed time it is compared
  // with.
  std::uint32_t time_to_origin_point_ = 0;
  ByteCount last_target_congestion_window_ = 0;
};

/// Ends slow start when the round's smallest RTT exceeds the minimum by
/// more than an eighth of it (clamped to 4..16 ms).
class HybridSlowStart {
 public:
  void StartReceiveRound(PacketNumber last_sent);
  // The round ends with the ack of a packet sent after it began: if it started with 100 as the
  // last sent, 101 ends it.
  bool IsEndOfRound(PacketNumber acked) const { return end_packet_number_ < acked; }
  bool ShouldExitSlowStart(Duration latest_rtt, Duration min_rtt, ByteCount congestion_window_packets);
  void OnPacketSent(PacketNumber n) { last_sent_packet_number_ = n; }
  void OnPacketAcked(PacketNumber acked) {
    if (IsEndOfRound(acked)) started_ = false;
  }
  bool Started() const { return started_; }
  bool Found() const { return hystart_found_; }

 private:
  PacketNumber end_packet_number_ = 0;
  PacketNumber last_sent_packet_number_ = 0;
  bool started_ = false;
  Duration current_min_rtt_ = 0;
  std::uint32_t rtt_sample_count_ = 0;
  // Stays set once true, also across rounds; nothing in the class clears it.
  bool hystart_found_ = false;
};

// Drives growth and backoff for one connection. Growth stops during recovery, and a loss cuts the
// window at most once per window of sent packets.
class CubicSender final : public common::congestion::CongestionControl {
 public:
  // The pacer keeps a callback bound to this object's address, so the sender must stay where it
  // was constructed while in use.
  CubicSender(const Clock* clock, bool reno, ByteCount max_datagram_size, ByteCount initial_window,
              ByteCount initial_max_window);

  void SetRTTStatsProvider(const RTTStats* stats) override { rtt_stats_ = stats; }
  Time TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= max_datagram_size_; }
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                    bool is_retransmittable) override;
  // Compares only what is already in flight, so the last packet allowed may carry the total past
  // the window by less than its own size.
  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < congestion_window_; }
  void MaybeExitSlowStart() override;
  void OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount prior_in_flight, Time event_time) override;
  void OnCongestionEvent(PacketNumber number, ByteCount lost_bytes, ByteCount prior_in_flight) override;
  // Deliberately empty: a caller that reports only batched events would leave this window
  // unchanged.
  void OnCongestionEventEx(ByteCount, Time, std::span<const common::congestion::AckedPacketInfo>,
                           std::span<const common::congestion::LostPacketInfo>) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  ByteCount GetCongestionWindow() override { return congestion_window_; }
  bool InSlowStart() override { return congestion_window_ < slow_start_threshold_; }
  // True from a cut until a packet sent after it is acked. With 50 as the largest sent at the cut,
  // acks up to 50 keep recovery going and 51 ends it.
  bool InRecovery() override {
    return largest_acked_packet_number_ != common::congestion::kInvalidPacketNumber &&
           largest_acked_packet_number_ <= largest_sent_at_last_cutback_;
  }

  /// Bits per second: the window over the smoothed RTT.
  Bandwidth BandwidthEstimate() const;
  ByteCount SlowStartThreshold() const { return slow_start_threshold_; }
  const Cubic& CubicState() const { return cubic_; }
  const HybridSlowStart& HybridState() const { return hybrid_slow_start_; }
  const Pacer& PacerState() const { return pacer_; }

 private:
  bool IsCwndLimited(ByteCount bytes_in_flight);
  void MaybeIncreaseCwnd(ByteCount acked_bytes, ByteCount prior_in_flight, Time event_time);
  // Two packets, so that heavy loss can't shrink the window to where sending stalls.
  ByteCount MinCongestionWindow() const { return 2 * max_datagram_size_; }
  ByteCount MaxCongestionWindow() const { return kMaxCongestionWindowPackets * max_datagram_size_; }

  HybridSlowStart hybrid_slow_start_;
  const RTTStats* rtt_stats_ = nullptr;
  Cubic cubic_;
  const Clock* clock_;
  bool reno_;
  PacketNumber largest_sent_packet_number_ = common::congestion::kInvalidPacketNumber;
  PacketNumber largest_acked_packet_number_ = common::congestion::kInvalidPacketNumber;
  PacketNumber largest_sent_at_last_cutback_ = common::congestion::kInvalidPacketNumber;
  bool last_cutback_exited_slowstart_ = false;
  ByteCount congestion_window_;
  ByteCount slow_start_threshold_ = kInitialSlowStartThreshold;
  // New Reno only: acks counted toward the next one-packet increase, cleared by growth and by a
  // cut.
  std::uint64_t num_acked_packets_ = 0;
  ByteCount initial_congestion_window_;
  ByteCount initial_max_congestion_window_;
  ByteCount max_datagram_size_;
  Pacer pacer_;  // last: its first burst reads the fields above
};

}  // namespace zentra::transport::tuic::congestion
