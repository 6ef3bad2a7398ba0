/*
 * Declares a congestion controller that takes its feedback in whole congestion events and answers
 * whether a packet may leave now. Two independent gates apply: the window, compared with bytes in
 * flight, and the pacer's budget. The pacer reads the bandwidth filter and window gain through a
 * callback, so it picks up a change when it next asks. Sent packets must be reported before the
 * events that acknowledge them, since round counting relies on the last sent number.
 */
#pragma once
// The second-generation BBR sender: Startup (left on three rounds without
// 25 % growth or on heavy loss), Drain, ProbeBW with an eight-phase gain
// cycle, ProbeRTT, recovery after full bandwidth, and the sampler's
// ack-aggregation allowance. Paced at the best bandwidth × window gain.

#include <cstdint>
#include <functional>

#include "common/congestion/congestion.h"
#include "transport/tuic/congestion_v2/bandwidth_sampler.h"
#include "transport/tuic/congestion_v2/pacer.h"

namespace zentra::transport::tuic::congestion_v2 {

using common::congestion::Clock;
using common::congestion::RTTStats;

inline constexpr ByteCount kMinCongestionWindow = 5120;

class BbrSender final : public common::congestion::CongestionControl {
 public:
  enum class Mode { kStartup = 0, kDrain = 1, kProbeBW = 2, kProbeRTT = 3 };
  enum class Recovery { kNotInRecovery = 0, kConservation = 1, kGrowth = 2 };

  BbrSender(const Clock* clock, ByteCount max_datagram_size, ByteCount initial_window, ByteCount max_window);

  void SetRTTStatsProvider(const RTTStats* stats) override { rtt_stats_ = stats; }
  Time TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  // A full datagram of budget is required, so a partly refilled budget holds back even a small
  // packet.
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= max_datagram_size_; }
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                    bool is_retransmittable) override;
  // Strictly below: a sender exactly at its window must wait, while one byte below may still send
  // a whole packet.
  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < GetCongestionWindow(); }
  void MaybeExitSlowStart() override {}
  // The per-packet callbacks are empty because acks and losses are processed together in
  // OnCongestionEventEx.
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;
  void SetMaxDatagramSize(ByteCount size) override;
  ByteCount GetCongestionWindow() override;
  bool InSlowStart() override { return mode_ == Mode::kStartup; }
  bool InRecovery() override { return recovery_state_ != Recovery::kNotInRecovery; }

  /// Bytes per second for the pacer.
  std::int64_t BandwidthForPacer() const;
  ByteCount GetTargetCongestionWindow(double gain) const;
  // Replaces the source of the random ProbeBW starting phase; a fixed value makes the choice
  // repeatable.
  void SetRandom(std::function<std::uint64_t()> rnd) { random_ = std::move(rnd); }

  Mode CurrentMode() const { return mode_; }
  Recovery RecoveryState() const { return recovery_state_; }
  Bandwidth MaxBandwidth() const { return max_bandwidth_.GetBest(); }
  Duration MinRtt() const { return min_rtt_; }
  ByteCount MaxCongestionWindow() const { return max_congestion_window_; }
  RoundTripCount RoundTrips() const { return round_trip_count_; }
  double PacingGain() const { return pacing_gain_; }
  int CycleOffset() const { return cycle_current_offset_; }
  bool IsAtFullBandwidth() const { return is_at_full_bandwidth_; }
  ByteCount BytesInFlight() const { return bytes_in_flight_; }
  const BandwidthSampler& Sampler() const { return sampler_; }
  const Pacer& PacerState() const { return pacer_; }

 private:
  Duration MinRttInUse() const;
  bool MaybeUpdateMinRtt(Time now, Duration sample);
  void UpdateGainCyclePhase(Time now, ByteCount prior_in_flight, bool has_losses);
  void CheckIfFullBandwidthReached(const SendTimeState& last_state);
  void MaybeExitStartupOrDrain(Time now);
  void MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired);
  void EnterProbeBandwidthMode(Time now);
  void CalculateCongestionWindow(ByteCount acked);
  void CalculateRecoveryWindow(ByteCount acked, ByteCount lost);

  // Borrowed: it may be null, but once set it must outlive its use here.
  const RTTStats* rtt_stats_ = nullptr;
  [[maybe_unused]] const Clock* clock_;
  Mode mode_ = Mode::kStartup;
  BandwidthSampler sampler_;
  RoundTripCount round_trip_count_ = 0;
  PacketNumber last_sent_packet_ = common::congestion::kInvalidPacketNumber;
  // Newest packet sent when the round began or recovery was entered; an ack of a later number
  // starts the next round.
  PacketNumber current_round_trip_end_ = common::congestion::kInvalidPacketNumber;
  std::uint64_t num_loss_events_in_round_ = 0;
  ByteCount bytes_lost_in_round_ = 0;
  MaxBandwidthFilter max_bandwidth_;
  Duration min_rtt_ = 0;
  Time min_rtt_timestamp_ = 0;
  ByteCount congestion_window_;
  ByteCount initial_congestion_window_;
  ByteCount max_congestion_window_;
  ByteCount min_congestion_window_ = kMinCongestionWindow;
  double high_gain_, high_cwnd_gain_, drain_gain_;
  double pacing_gain_;
  double congestion_window_gain_;
  double congestion_window_gain_constant_ = 2.0;
  std::int64_t num_startup_rtts_ = 3;
  int cycle_current_offset_ = 0;
  Time last_cycle_start_ = 0;
  bool is_at_full_bandwidth_ = false;
  std::int64_t rounds_without_bandwidth_gain_ = 0;
  Bandwidth bandwidth_at_last_round_ = 0;
  // Set by a send with nothing in flight and cleared at the end of the next congestion event.
  bool exiting_quiescence_ = false;
  // 0 until bytes in flight are low enough to start the ProbeRTT countdown.
  Time exit_probe_rtt_at_ = 0;
  bool probe_rtt_round_passed_ = false;
  bool last_sample_is_app_limited_ = false;
  bool has_no_app_limited_sample_ = false;
  Recovery recovery_state_ = Recovery::kNotInRecovery;
  PacketNumber end_recovery_at_ = common::congestion::kInvalidPacketNumber;
  // 0 is a request to seed it, made on entering recovery and met in the same event.
  ByteCount recovery_window_;
  ByteCount max_datagram_size_;
  ByteCount bytes_in_flight_ = 0;
  std::function<std::uint64_t()> random_;
  // Its callback captures this, so the object must stay where it was built. Declared last, it is
  // constructed after the filter and gain that the callback reads.
  Pacer pacer_;
};

}  // namespace zentra::transport::tuic::congestion_v2
