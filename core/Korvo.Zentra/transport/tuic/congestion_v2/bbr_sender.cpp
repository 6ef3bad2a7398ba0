/*
 * Sets the sending window and pacing rate from measured bandwidth and minimum RTT. A sent packet
 * goes to the pacer and the sampler. A congestion event runs a fixed sequence: round and recovery
 * state, sampling, bandwidth and RTT filters, mode changes, and last the two windows, which depend
 * on the gain the mode has just chosen. Bandwidth is in bits per second and times are in
 * nanoseconds, while windows and the pacer's rate count bytes. The full-bandwidth flag, once set,
 * stays set: it ends Startup and turns recovery handling on.
 */
#include "transport/tuic/congestion_v2/bbr_sender.h"

#include <algorithm>
#include <array>
#include <random>

#include "log/log.h"
#include "transport/tuic/congestion/arith.h"

namespace zentra::transport::tuic::congestion_v2 {

namespace {
constexpr double kBbr2HighGain = 2.885;
constexpr double kBbr2DerivedHighCwndGain = 2.0;
constexpr double kBbr2DrainGain = 0.3466204506065858;
constexpr double kBbr2StartupGrowthTarget = 1.25;
constexpr std::array<double, 8> kBbr2PacingGainCycle = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr RoundTripCount kBbr2BandwidthWindow = 10;
constexpr Duration kBbr2MinRttExpiry = 10 * common::congestion::kSecond;
constexpr Duration kBbr2DefaultMinRtt = 100 * common::congestion::kMillisecond;
constexpr Duration kBbr2ProbeRttTime = 200 * common::congestion::kMillisecond;
constexpr ByteCount kBbr2ProbeRttSlack = 1452;
constexpr std::uint64_t kBbr2StartupLossEvents = 8;
constexpr double kBbr2StartupLossShare = 0.02;
constexpr std::int64_t kBbr2MinPacerRate = 65536;
constexpr ByteCount kBbr2AppLimitedSlackPackets = 10;

std::uint64_t Bbr2DefaultRandom() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}
}  // namespace

BbrSender::BbrSender(const Clock* clock, ByteCount max_datagram_size, ByteCount initial_window, ByteCount max_window)
    : clock_(clock),
      sampler_(kBbr2BandwidthWindow),
      max_bandwidth_(kBbr2BandwidthWindow),
      congestion_window_(initial_window),
      initial_congestion_window_(initial_window),
      max_congestion_window_(max_window),
      high_gain_(kBbr2HighGain),
      high_cwnd_gain_(kBbr2DerivedHighCwndGain),
      drain_gain_(kBbr2DrainGain),
      pacing_gain_(kBbr2HighGain),
      congestion_window_gain_(kBbr2DerivedHighCwndGain),
      recovery_window_(max_window),
      max_datagram_size_(max_datagram_size),
      random_(Bbr2DefaultRandom),
      pacer_([this] { return BandwidthForPacer(); }) {}

// Multiplying by 0.125 turns bits into bytes: 100 Mbit/s with a window gain of 2 gives 25,000,000
// bytes per second. The floor keeps packets moving before the first sample, when the best
// bandwidth is 0.
std::int64_t BbrSender::BandwidthForPacer() const {
  const auto rate = congestion::TruncToInt64(static_cast<double>(max_bandwidth_.GetBest()) * congestion_window_gain_ *
                                             0.125);
  return std::max(rate, kBbr2MinPacerRate);
}

ByteCount BbrSender::GetCongestionWindow() {
  // congestion_window_ itself is left alone during ProbeRTT, so the former size is still there on
  // leaving.
  if (mode_ == Mode::kProbeRTT) return min_congestion_window_;
  if (InRecovery()) return std::min(congestion_window_, recovery_window_);
  return congestion_window_;
}

Duration BbrSender::MinRttInUse() const {
  if (min_rtt_ != 0) return min_rtt_;
  if (rtt_stats_ != nullptr && rtt_stats_->MinRTT() != 0) return rtt_stats_->MinRTT();
  return kBbr2DefaultMinRtt;
}

// Nanoseconds times bits per second divided by 8e9 gives bytes: 40 ms at 100 Mbit/s is 500,000.
// The product needs 128 bits, since 1 s at 100 Gbit/s is already 1e20.
ByteCount BbrSender::GetTargetCongestionWindow(double gain) const {
  const auto bdp = static_cast<ByteCount>(static_cast<unsigned __int128>(MinRttInUse()) * max_bandwidth_.GetBest() /
                                          8'000'000'000u);
  ByteCount w = congestion::TruncToInt64(static_cast<double>(bdp) * gain);
  if (w == 0) w = congestion::TruncToInt64(static_cast<double>(initial_congestion_window_) * gain);
  return std::max(w, min_congestion_window_);
}

void BbrSender::SetMaxDatagramSize(ByteCount size) {
  if (size < max_datagram_size_) {
    log::Warnln("congestion: ignoring a smaller max datagram size ({} after {})", size, max_datagram_size_);
    return;
  }
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
}

void BbrSender::OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                             bool is_retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  last_sent_packet_ = number;
  bytes_in_flight_ = bytes_in_flight;
  if (bytes_in_flight == 0) exiting_quiescence_ = true;
  sampler_.OnPacketSent(sent_time, number, bytes, bytes_in_flight, is_retransmittable);
  const ByteCount window = GetCongestionWindow();
  if (bytes_in_flight < window && window - bytes_in_flight > kBbr2AppLimitedSlackPackets * max_datagram_size_)
    sampler_.OnAppLimited();
}

void BbrSender::OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                                    std::span<const AckedPacketInfo> acked, std::span<const LostPacketInfo> lost) {
  // The event's byte counts come from the growth of the sampler's totals, so both must be read
  // before it runs.
  const ByteCount acked_before = sampler_.TotalBytesAcked();
  const ByteCount lost_before = sampler_.TotalBytesLost();
  bytes_in_flight_ = prior_in_flight;
  for (const auto& a : acked) bytes_in_flight_ -= a.bytes_acked;
  for (const auto& l : lost) bytes_in_flight_ -= l.bytes_lost;

  bool round_start = false;
  if (!acked.empty()) {
    const PacketNumber last = acked.back().packet_number;
    // A round ends when a packet sent after the round began is acked. With 1 to 6 sent, the first
    // ack sets the end to 6; acking 6 changes nothing, acking 7 starts the next round.
    if (current_round_trip_end_ == common::congestion::kInvalidPacketNumber || current_round_trip_end_ < last) {
      ++round_trip_count_;
      current_round_trip_end_ = last_sent_packet_;
      round_start = true;
    }
    if (is_at_full_bandwidth_) {
      // A new loss moves the exit point, so recovery lasts until a packet sent after the latest
      // such event is acked in an event without loss.
      if (!lost.empty()) end_recovery_at_ = last_sent_packet_;
      switch (recovery_state_) {
        case Recovery::kNotInRecovery:
          if (!lost.empty()) {
            recovery_state_ = Recovery::kConservation;
            // 0 asks CalculateRecoveryWindow, later in this event, to seed the window from the
            // bytes in flight. Moving the round end makes conservation last a full round from
            // here.
            recovery_window_ = 0;
            current_round_trip_end_ = last_sent_packet_;
          }
          break;
        case Recovery::kConservation:
          if (round_start) recovery_state_ = Recovery::kGrowth;
          [[fallthrough]];
        case Recovery::kGrowth:
          if (lost.empty() && end_recovery_at_ < last) recovery_state_ = Recovery::kNotInRecovery;
          break;
      }
    }
  }

  const CongestionEventSample s = sampler_.OnCongestionEvent(event_time, acked, max_bandwidth_.GetBest(),
                                                             common::congestion::kInfiniteBandwidth, lost,
                                                             round_trip_count_);
  if (s.last_packet_send_state.is_valid) {
    last_sample_is_app_limited_ = s.last_packet_send_state.is_app_limited;
    if (!last_sample_is_app_limited_) has_no_app_limited_sample_ = true;
  }
  // An app-limited sample may understate the path, so it counts only if it beats the present best.
  // Loss-only events are kept out, as their 0 would enter the filter.
  if (sampler_.TotalBytesAcked() != acked_before &&
      !(s.sample_is_app_limited && s.sample_max_bandwidth <= max_bandwidth_.GetBest()))
    max_bandwidth_.Update(s.sample_max_bandwidth, round_trip_count_);

  // A loss-only event has no RTT; passing the infinite value on could replace an expired minimum
  // with it.
  const bool min_rtt_expired =
      s.sample_rtt == common::congestion::kInfiniteRTT ? false : MaybeUpdateMinRtt(event_time, s.sample_rtt);

  const ByteCount bytes_lost = sampler_.TotalBytesLost() - lost_before;
  if (!lost.empty()) {
    ++num_loss_events_in_round_;
    bytes_lost_in_round_ += bytes_lost;
  }
  if (mode_ == Mode::kProbeBW) UpdateGainCyclePhase(event_time, prior_in_flight, !lost.empty());
  if (round_start && !is_at_full_bandwidth_) CheckIfFullBandwidthReached(s.last_packet_send_state);
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, round_start, min_rtt_expired);

  const ByteCount bytes_acked = sampler_.TotalBytesAcked() - acked_before;
  CalculateCongestionWindow(bytes_acked);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);

  // Two numbers below the newest acked packet are kept: acking 6 leaves 4 onwards, so slightly
  // late acks still find their record.
  if (!acked.empty())
    sampler_.RemoveObsoletePackets(acked.back().packet_number - 2);
  else if (!lost.empty())
    sampler_.RemoveObsoletePackets(lost.back().packet_number + 1);
  // Cleared last, because the full-bandwidth check above reads the counts gathered up to this
  // round start.
  if (round_start) {
    num_loss_events_in_round_ = 0;
    bytes_lost_in_round_ = 0;
  }
}

bool BbrSender::MaybeUpdateMinRtt(Time now, Duration sample) {
  const bool expired = min_rtt_ != 0 && now > min_rtt_timestamp_ + kBbr2MinRttExpiry;
  // An expired minimum gives way even to a larger sample; the returned flag can then start
  // ProbeRTT.
  if (expired || min_rtt_ == 0 || sample < min_rtt_) {
    min_rtt_ = sample;
    min_rtt_timestamp_ = now;
  }
  return expired;
}

void BbrSender::UpdateGainCyclePhase(Time now, ByteCount prior_in_flight, bool has_losses) {
  // A phase lasts about one minimum RTT, but the 1.25 phase holds on until loss occurs or its
  // target is reached, 625,000 bytes for a 500,000-byte BDP; the 0.75 phase ends early once bytes
  // in flight fall to one BDP.
  bool advance = now > last_cycle_start_ + MinRttInUse();
  if (pacing_gain_ > 1 && !has_losses && prior_in_flight < GetTargetCongestionWindow(pacing_gain_)) advance = false;
  if (pacing_gain_ < 1 && bytes_in_flight_ <= GetTargetCongestionWindow(1)) advance = true;
  if (!advance) return;
  cycle_current_offset_ = (cycle_current_offset_ + 1) % static_cast<int>(kBbr2PacingGainCycle.size());
  last_cycle_start_ = now;
  pacing_gain_ = kBbr2PacingGainCycle[cycle_current_offset_];
}

void BbrSender::EnterProbeBandwidthMode(Time now) {
  mode_ = Mode::kProbeBW;
  congestion_window_gain_ = congestion_window_gain_constant_;
  // k is 0 to 6, and adding 1 to a nonzero k skips offset 1: a draw of 9999 gives 3, hence offset
  // 4.
  const int k = static_cast<int>(random_() % 10000 % (kBbr2PacingGainCycle.size() - 1));
  cycle_current_offset_ = k > 0 ? k + 1 : 0;  // never start in the draining phase
  last_cycle_start_ = now;
  pacing_gain_ = kBbr2PacingGainCycle[cycle_current_offset_];
}

void BbrSender::CheckIfFullBandwidthReached(const SendTimeState& last_state) {
  // An app-limited sample proves neither growth nor a plateau, so it leaves the counter untouched.
  if (last_sample_is_app_limited_) return;
  const Bandwidth target =
      congestion::TruncToUint64(kBbr2StartupGrowthTarget * static_cast<double>(bandwidth_at_last_round_));
  if (max_bandwidth_.GetBest() >= target) {
    bandwidth_at_last_round_ = max_bandwidth_.GetBest();
    rounds_without_bandwidth_gain_ = 0;
    return;
  }
  ++rounds_without_bandwidth_gain_;
  // Needs eight loss events in the round and more than 2 % lost: above 10,000 bytes with 500,000
  // in flight.
  const bool heavy_loss =
      num_loss_events_in_round_ >= kBbr2StartupLossEvents && last_state.is_valid && last_state.bytes_in_flight > 0 &&
      bytes_lost_in_round_ > 0 &&
      bytes_lost_in_round_ >
          congestion::TruncToInt64(kBbr2StartupLossShare * static_cast<double>(last_state.bytes_in_flight));
  if (rounds_without_bandwidth_gain_ >= num_startup_rtts_ || heavy_loss) is_at_full_bandwidth_ = true;
}

void BbrSender::MaybeExitStartupOrDrain(Time now) {
  if (mode_ == Mode::kStartup && is_at_full_bandwidth_) {
    mode_ = Mode::kDrain;
    pacing_gain_ = drain_gain_;
    congestion_window_gain_ = high_cwnd_gain_;
  }
  // A separate test, so a sender already at or below one BDP passes from Startup to ProbeBW within
  // one event.
  if (mode_ == Mode::kDrain && bytes_in_flight_ <= GetTargetCongestionWindow(1)) EnterProbeBandwidthMode(now);
}

void BbrSender::MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired) {
  // After an idle send the minimum has merely aged, so its expiry does not trigger a probe.
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != Mode::kProbeRTT) {
    mode_ = Mode::kProbeRTT;
    pacing_gain_ = 1;
    exit_probe_rtt_at_ = 0;
  }
  if (mode_ == Mode::kProbeRTT) {
    // The tiny window depresses delivery rates; the mark keeps such samples from passing as the
    // path's bandwidth.
    sampler_.OnAppLimited();
    if (exit_probe_rtt_at_ == 0) {
      // The 200 ms begin once fewer than 5120 + 1452 = 6572 bytes are in flight; leaving also
      // needs a round started after that.
      if (bytes_in_flight_ < min_congestion_window_ + kBbr2ProbeRttSlack) {
        exit_probe_rtt_at_ = now + kBbr2ProbeRttTime;
        probe_rtt_round_passed_ = false;
      }
    } else {
      if (is_round_start) probe_rtt_round_passed_ = true;
      if (now >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        min_rtt_timestamp_ = now;
        if (is_at_full_bandwidth_) {
          EnterProbeBandwidthMode(now);
        } else {
          mode_ = Mode::kStartup;
          pacing_gain_ = high_gain_;
          congestion_window_gain_ = high_cwnd_gain_;
        }
      }
    }
  }
  exiting_quiescence_ = false;
}

void BbrSender::CalculateCongestionWindow(ByteCount acked) {
  if (mode_ == Mode::kProbeRTT) return;
  ByteCount target = GetTargetCongestionWindow(congestion_window_gain_);
  if (is_at_full_bandwidth_) {
    target += sampler_.MaxAckHeight();
    // Growth is limited to the bytes just acked, but a lower target takes effect at once.
    congestion_window_ = std::min(target, congestion_window_ + acked);
  } else if (congestion_window_ < target || sampler_.TotalBytesAcked() < initial_congestion_window_) {
    // Before full bandwidth, a target below the window does not shrink it; growth even continues
    // past the target until an initial window's worth of bytes has been acked in total.
    congestion_window_ += acked;
  }
  congestion_window_ = std::min(std::max(congestion_window_, min_congestion_window_), max_congestion_window_);
}

void BbrSender::CalculateRecoveryWindow(ByteCount acked, ByteCount lost) {
  if (recovery_state_ == Recovery::kNotInRecovery) return;
  if (recovery_window_ == 0) {
    recovery_window_ = bytes_in_flight_ + acked;
  } else {
    recovery_window_ = recovery_window_ >= lost ? recovery_window_ - lost : max_datagram_size_;
    if (recovery_state_ == Recovery::kGrowth) recovery_window_ += acked;
    // In flight plus acked is the floor, so this window still lets out as much as was just acked,
    // even after heavy loss.
    recovery_window_ = std::max(recovery_window_, bytes_in_flight_ + acked);
  }
  recovery_window_ = std::max(recovery_window_, min_congestion_window_);
}

}  // namespace zentra::transport::tuic::congestion_v2
