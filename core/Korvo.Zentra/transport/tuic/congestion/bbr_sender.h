/*
 * Declares a congestion controller that keeps its own model of the path, along with the two
 * measuring parts it is built on. The sampler turns sent and acknowledged packets into rate
 * samples, and the filters keep recent maxima of them by round. The sender combines these with the
 * smoothed RTT into a mode, a congestion window and a separate recovery window. The sending side
 * asks CanSend and HasPacingBudget and reports each packet to OnPacketSent; OnCongestionEventEx
 * then updates the model. Both CanSend and TimeUntilSend also store the in-flight count, which
 * later mode decisions read.
 */
#pragma once
// The first-generation BBR sender: Startup, Drain, ProbeBW with an eight-phase
// gain cycle and ProbeRTT, over a delivery-rate sampler and windowed maxima.
// Its pacing rate comes from the congestion window over the smoothed RTT.
// It reacts to `OnCongestionEventEx` only.

#include <array>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "common/congestion/congestion.h"
#include "transport/tuic/congestion/pacer.h"

namespace zentra::transport::tuic::congestion {

using common::congestion::AckedPacketInfo;
using common::congestion::Bandwidth;
using common::congestion::Clock;
using common::congestion::Duration;
using common::congestion::LostPacketInfo;
using common::congestion::PacketNumber;
using common::congestion::RTTStats;

/// Keeps the best three samples of a sliding window (by round count).
class MaxFilter {
 public:
  // The window has the unit of the time passed to Update, which is rounds in this sender.
  explicit MaxFilter(std::int64_t window) : window_(window) {}
  void Update(std::uint64_t value, std::int64_t time);
  // Zero until the first Update. An old maximum leaves only through a later Update, not by time
  // passing.
  std::uint64_t Best() const { return est_[0].sample; }
  struct Sample {
    std::uint64_t sample = 0;
    std::int64_t time = 0;
  };
  const std::array<Sample, 3>& Estimates() const { return est_; }

 private:
  std::int64_t window_;
  // Ordered from best to worst sample and from oldest to newest time; places may hold equal
  // entries.
  std::array<Sample, 3> est_{};
};

// The running totals when a packet was sent, its own bytes included in the sent total. The flag
// is_valid is true only in a snapshot taken by OnPacketSent, which tells it from the empty one in
// a default sample.
struct SendTimeState {
  bool is_valid = false;
  bool is_app_limited = false;
  ByteCount total_bytes_sent = 0, total_bytes_acked = 0, total_bytes_lost = 0;
};

// The default value means nothing was measured: its infinite RTT cannot lower a minimum.
struct BandwidthSample {
  Bandwidth bandwidth = 0;
  Duration rtt = common::congestion::kInfiniteRTT;
  SendTimeState state_at_send;
};

/// The delivery-rate estimator: totals at each packet's sending, turned into
/// a send rate and an acknowledgement rate when the packet is acknowledged.
class BandwidthSampler {
 public:
  // A packet that is not retransmittable only moves the last sent number; it adds no bytes and
  // yields no sample later.
  void OnPacketSent(Time sent_time, PacketNumber number, ByteCount bytes, ByteCount bytes_in_flight,
                    bool is_retransmittable);
  // Returns the default sample for an unknown number, or when there is no earlier reference or no
  // time has passed since it. The acknowledged total still grows in the latter two cases.
  BandwidthSample OnPacketAcked(Time ack_time, PacketNumber number);
  /// Forgets a lost packet; its bytes count as lost when it was tracked.
  void OnPacketLost(PacketNumber number);
  // Calling it again moves the end of the phase to the latest packet sent, which prolongs it.
  void OnAppLimited() {
    is_app_limited_ = true;
    end_of_app_limited_phase_ = last_send_packet_;
  }
  bool IsAppLimited() const { return is_app_limited_; }
  ByteCount TotalBytesAcked() const { return total_bytes_acked_; }
  ByteCount TotalBytesLost() const { return total_bytes_lost_; }
  std::size_t Tracked() const { return states_.size(); }

 private:
  // What one tracked packet needs for its two rates: its own send time and the reference point as
  // it stood then, since the sampler's fields move on with later acknowledgements.
  struct State {
    Time send_time = 0;
    ByteCount size = 0;
    ByteCount total_bytes_sent_at_last_acked_packet = 0;
    Time last_acked_packet_sent_time = 0, last_acked_packet_ack_time = 0;
    SendTimeState send_time_state;
  };
  ByteCount total_bytes_sent_ = 0, total_bytes_acked_ = 0, total_bytes_lost_ = 0;
  ByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  // Zero means no reference point yet; a packet stored in that state gives no rate.
  Time last_acked_packet_sent_time_ = 0, last_acked_packet_ack_time_ = 0;
  PacketNumber last_send_packet_ = 0;
  bool is_app_limited_ = false;
  PacketNumber end_of_app_limited_phase_ = 0;
  std::unordered_map<PacketNumber, State> states_;
};

// Give it an RTT provider before relying on its rate: until then BandwidthEstimate is infinite.
// The provider and clock are kept as plain pointers and not owned. The pacer's callback captures
// this object's address, so the sender has to stay where it was constructed.
class BbrSender final : public common::congestion::CongestionControl {
 public:
  enum class Mode { kStartup = 0, kDrain = 1, kProbeBW = 2, kProbeRTT = 3 };
  enum class Recovery { kNotInRecovery = 0, kConservation = 1, kGrowth = 2 };

  /// `initial_window` in bytes; `initial_recovery_window` is where the
  /// recovery window starts.
  BbrSender(const Clock* clock, ByteCount max_datagram_size, ByteCount initial_window,
            ByteCount initial_recovery_window);

  void SetRTTStatsProvider(const RTTStats* stats) override { rtt_stats_ = stats; }
  Time TimeUntilSend(ByteCount bytes_in_flight) override {
    bytes_in_flight_ = bytes_in_flight;
    return pacer_.TimeUntilSend();
  }
  // True only when a whole datagram of the current maximum size fits the pacer's budget.
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= max_datagram_size_; }
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                    bool is_retransmittable) override;
  // The comparison is strict: a window that is exactly full blocks sending, while one byte of room
  // admits a packet that may overshoot it.
  bool CanSend(ByteCount bytes_in_flight) override {
    bytes_in_flight_ = bytes_in_flight;
    return bytes_in_flight < GetCongestionWindow();
  }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;
  void SetMaxDatagramSize(ByteCount size) override;
  ByteCount GetCongestionWindow() override;
  bool InSlowStart() override { return mode_ == Mode::kStartup; }
  bool InRecovery() override { return recovery_state_ != Recovery::kNotInRecovery; }

  /// Bits per second: the congestion window over the smoothed RTT.
  Bandwidth BandwidthEstimate() const;
  /// The draw that picks the first ProbeBW phase (tests fix it).
  void SetRandom(std::function<std::uint64_t()> rnd) { random_ = std::move(rnd); }

  Mode CurrentMode() const { return mode_; }
  Recovery RecoveryState() const { return recovery_state_; }
  ByteCount RecoveryWindow() const { return recovery_window_; }
  ByteCount RawCongestionWindow() const { return congestion_window_; }
  Duration MinRtt() const { return min_rtt_; }
  std::int64_t RoundTripCount() const { return round_trip_count_; }
  double PacingGain() const { return pacing_gain_; }
  int CycleOffset() const { return cycle_current_offset_; }
  bool IsAtFullBandwidth() const { return is_at_full_bandwidth_; }
  std::uint64_t MaxAckHeight() const { return max_ack_height_.Best(); }
  const BandwidthSampler& Sampler() const { return sampler_; }

 private:
  ByteCount GetTargetCongestionWindow(double gain) const;
  // The smallest window in any mode is the initial one, which is also the whole window during
  // ProbeRTT.
  ByteCount Floor() const { return initial_congestion_window_; }
  bool UpdateBandwidthAndMinRtt(Time now, std::span<const AckedPacketInfo> acked);
  void UpdateAckAggregationBytes(Time ack_time, ByteCount newly_acked);
  void UpdateGainCyclePhase(Time now, ByteCount prior_in_flight, bool has_losses);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain(Time now);
  void MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired);
  void EnterProbeBandwidthMode(Time now);
  void CalculateCongestionWindow(ByteCount acked);
  void CalculateRecoveryWindow(ByteCount acked, ByteCount lost);
  Duration RttInUse() const;

  Mode mode_ = Mode::kStartup;
  [[maybe_unused]] const Clock* clock_;
  const RTTStats* rtt_stats_ = nullptr;
  // The last count reported by CanSend, TimeUntilSend or OnPacketSent. Congestion events do not
  // refresh it; they get their own prior count as an argument.
  ByteCount bytes_in_flight_ = 0;
  BandwidthSampler sampler_;
  std::int64_t round_trip_count_ = 0;
  PacketNumber last_send_packet_ = 0;
  // An acknowledgement beyond this packet number starts a new round; zero lets the first one do
  // so.
  PacketNumber current_round_trip_end_ = 0;
  MaxFilter max_bandwidth_;
  MaxFilter max_ack_height_;
  // Set by the first packet sent and afterwards by each new aggregation epoch; zero means no
  // packet yet.
  Time aggregation_epoch_start_time_ = 0;
  ByteCount aggregation_epoch_bytes_ = 0;
  Duration min_rtt_ = 0;
  // When min_rtt_ was last replaced or ProbeRTT last ended; the 10-second expiry counts from here.
  Time min_rtt_timestamp_ = 0;
  ByteCount congestion_window_;
  ByteCount initial_congestion_window_;
  double high_gain_, high_cwnd_gain_, drain_gain_;
  double pacing_gain_ = 1.0;
  double congestion_window_gain_ = 1.0;
  double congestion_window_gain_const_ = 2.0;
  // Rounds in a row without 25% growth that end the search for more bandwidth.
  std::int64_t num_startup_rtts_ = 3;
  int cycle_current_offset_ = 0;
  Time last_cycle_start_ = 0;
  // Once set it stays set, so a later exit from ProbeRTT goes to ProbeBW and not back to Startup.
  bool is_at_full_bandwidth_ = false;
  std::int64_t rounds_without_bandwidth_gain_ = 0;
  Bandwidth bandwidth_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  // Zero while ProbeRTT still waits for the in-flight bytes to fall; after that, the earliest time
  // to leave.
  Time exit_probe_rtt_at_ = 0;
  bool probe_rtt_round_passed_ = false;
  bool last_sample_is_app_limited_ = false;
  bool has_no_app_limited_sample_ = false;
  Recovery recovery_state_ = Recovery::kNotInRecovery;
  // Moved forward by each event that has both acknowledgements and losses, so further losses
  // prolong recovery.
  PacketNumber end_recovery_at_ = 0;
  // Limits sending only during recovery; zero inside an event means it still has to be seeded.
  ByteCount recovery_window_;
  Duration min_rtt_since_last_probe_rtt_ = common::congestion::kInfiniteRTT;
  ByteCount max_datagram_size_;
  std::function<std::uint64_t()> random_;
  Pacer pacer_;  // last: its first burst reads the fields above
};

}  // namespace zentra::transport::tuic::congestion
