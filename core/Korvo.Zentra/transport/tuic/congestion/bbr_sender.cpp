/*
 * Decides how many bytes may be in flight and how fast they leave, from what acknowledgements and
 * losses reveal about the path. Sending a packet stores a snapshot of the running totals in the
 * sampler; acknowledging it turns that snapshot into a rate and a round-trip time, which feed the
 * windowed maxima and the minimum RTT. OnCongestionEventEx drives the rest in a fixed order:
 * losses, acknowledgements, recovery state, gain cycle, mode changes, then the two windows. The
 * window it leaves behind sets BandwidthEstimate, which paces sending and goes into the next
 * event's target window. A packet must be reported as sent before it is acknowledged or lost,
 * because the sampler ignores numbers it does not hold.
 */
#include "transport/tuic/congestion/bbr_sender.h"

#include <algorithm>
#include <random>

#include "log/log.h"
#include "transport/tuic/congestion/arith.h"

namespace zentra::transport::tuic::congestion {

namespace {
constexpr double kBbrHighGain = 2.77;
constexpr double kBbrStartupGrowthTarget = 1.25;
// One phase above 1 to probe, one below 1 to drain what the probe queued, then six neutral ones;
// the eight average exactly 1.
constexpr std::array<double, 8> kBbrPacingGainCycle = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
// 8 phases + 2 = 10 rounds, so a maximum seen in the probing phase outlives one whole cycle.
constexpr std::int64_t kBbrFilterWindow = kBbrPacingGainCycle.size() + 2;
constexpr Duration kBbrMinRttExpiry = 10 * common::congestion::kSecond;
constexpr Duration kBbrProbeRttTime = 200 * common::congestion::kMillisecond;
constexpr Duration kBbrDefaultRtt = 100 * common::congestion::kMillisecond;
constexpr ByteCount kBbrMaxWindowPackets = 10000;

// The generator is per thread and seeded once, so draws need no lock.
std::uint64_t BbrDefaultRandom() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

// bits/s × ns ÷ (8 × 10^9) = bytes, without overflowing the product.
std::int64_t BbrBytesIn(Bandwidth bw, Duration d) {
  // A negative duration must stop here: cast to unsigned it would become a huge one.
  if (d <= 0) return 0;
  // 8,000,000 bits/s over 1 ms (1,000,000 ns) is 8 × 10^12, divided by 8 × 10^9 = 1000 bytes. A
  // result too large for the signed return type is clamped below.
  const unsigned __int128 p = static_cast<unsigned __int128>(bw) * static_cast<unsigned __int128>(d) / 8'000'000'000u;
  return p > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(p);
}
}  // namespace

// ---- Windowed maximum.

void MaxFilter::Update(std::uint64_t value, std::int64_t time) {
  // Time 0 marks an empty filter, which works because the sender counts its first round as 1
  // before it updates. A new maximum makes all older samples irrelevant, so it fills all three
  // places.
  if (est_[0].time == 0 || value >= est_[0].sample) {
    est_.fill({value, time});
    return;
  }
  // When even the newest estimate has left the window, nothing older can be kept and the filter
  // starts again from this value, however small.
  if (time - est_[2].time > window_) {
    est_.fill({value, time});
    return;
  }
  if (value >= est_[1].sample) {
    est_[1] = est_[2] = {value, time};
  } else if (value >= est_[2].sample) {
    est_[2] = {value, time};
  }
  // The best sample has aged out, so the runners-up move up one place. The second one may be just
  // as old, hence the repeated check.
  if (time - est_[0].time > window_) {
    est_[0] = est_[1];
    est_[1] = est_[2];
    est_[2] = {value, time};
    if (time - est_[0].time > window_) {
      est_[0] = est_[1];
      est_[1] = est_[2];
    }
    return;
  }
  // Equal first and second estimates mean there is no distinct runner-up. After a quarter of the
  // window (10 >> 2 = 2, so more than 2 rounds) a later, smaller sample takes that place, so that
  // a fresh value is ready when the best one expires. The third estimate is renewed likewise after
  // half the window, more than 5 rounds.
  if (est_[1].sample == est_[0].sample && time - est_[1].time > (window_ >> 2)) {
    est_[1] = est_[2] = {value, time};
    return;
  }
  if (est_[2].sample == est_[1].sample && time - est_[2].time > (window_ >> 1)) est_[2] = {value, time};
}

// ---- Sampler.

void BandwidthSampler::OnPacketSent(Time sent_time, PacketNumber number, ByteCount bytes, ByteCount bytes_in_flight,
                                    bool is_retransmittable) {
  // Recorded for packets that are not tracked too, since OnAppLimited uses it as the end of the
  // app-limited phase.
  last_send_packet_ = number;
  if (!is_retransmittable) return;
  total_bytes_sent_ += bytes;
  // With nothing in flight there is no recent acknowledgement to measure from, so this send
  // becomes the reference point. Otherwise the idle time would count as transfer time and lower
  // the measured rate.
  if (bytes_in_flight == 0) {
    last_acked_packet_ack_time_ = sent_time;
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
    last_acked_packet_sent_time_ = sent_time;
  }
  // A number already tracked keeps its first snapshot, although its bytes have been added to the
  // total again.
  if (states_.contains(number)) return;
  states_.emplace(number, State{sent_time, bytes, total_bytes_sent_at_last_acked_packet_, last_acked_packet_sent_time_,
                                last_acked_packet_ack_time_,
                                SendTimeState{true, is_app_limited_, total_bytes_sent_, total_bytes_acked_,
                                              total_bytes_lost_}});
}

BandwidthSample BandwidthSampler::OnPacketAcked(Time ack_time, PacketNumber number) {
  auto it = states_.find(number);
  if (it == states_.end()) return {};
  const State s = it->second;
  // Erased at once, so a second acknowledgement or a later loss of the same number finds nothing
  // and counts nothing.
  states_.erase(it);
  total_bytes_acked_ += s.size;
  total_bytes_sent_at_last_acked_packet_ = s.send_time_state.total_bytes_sent;
  last_acked_packet_sent_time_ = s.send_time;
  last_acked_packet_ack_time_ = ack_time;
  // The phase ends only with a packet sent after it was declared; earlier packets still belong to
  // it.
  if (is_app_limited_ && end_of_app_limited_phase_ < number) is_app_limited_ = false;
  if (s.last_acked_packet_sent_time == 0) return {};
  // Stays infinite when both packets were sent at the same instant, which leaves the
  // acknowledgement rate to decide and avoids dividing by zero.
  Bandwidth send_rate = common::congestion::kInfiniteBandwidth;
  if (s.send_time > s.last_acked_packet_sent_time) {
    // Bytes sent between the two sends over the time between them: 12,000 bytes in 10 ms give
    // 1,200,000 bytes/s, times 8 = 9.6 Mbit/s.
    send_rate = static_cast<std::uint64_t>(s.send_time_state.total_bytes_sent - s.total_bytes_sent_at_last_acked_packet) *
                1'000'000'000 / static_cast<std::uint64_t>(s.send_time - s.last_acked_packet_sent_time) * 8;
  }
  if (ack_time <= s.last_acked_packet_ack_time) return {};
  const Bandwidth ack_rate = static_cast<std::uint64_t>(total_bytes_acked_ - s.send_time_state.total_bytes_acked) *
                             1'000'000'000 / static_cast<std::uint64_t>(ack_time - s.last_acked_packet_ack_time) * 8;
  // The lower rate is used because acknowledgements arriving in a bunch can make the ack rate
  // exceed what the path carried, while a burst of sends inflates the send rate.
  return BandwidthSample{std::min(send_rate, ack_rate), ack_time - s.send_time, s.send_time_state};
}

void BandwidthSampler::OnPacketLost(PacketNumber number) {
  auto it = states_.find(number);
  if (it == states_.end()) return;
  total_bytes_lost_ += it->second.size;
  states_.erase(it);
}

// ---- Sender.

BbrSender::BbrSender(const Clock* clock, ByteCount max_datagram_size, ByteCount initial_window,
                     ByteCount initial_recovery_window)
    : clock_(clock),
      max_bandwidth_(kBbrFilterWindow),
      max_ack_height_(kBbrFilterWindow),
      congestion_window_(initial_window),
      initial_congestion_window_(initial_window),
      high_gain_(kBbrHighGain),
      high_cwnd_gain_(kBbrHighGain),
      drain_gain_(1 / kBbrHighGain),
      recovery_window_(initial_recovery_window),
      max_datagram_size_(max_datagram_size),
      random_(BbrDefaultRandom),
      pacer_([this] { return BandwidthEstimate(); }) {}

ByteCount BbrSender::GetCongestionWindow() {
  // ProbeRTT comes before recovery: the floor applies even when the recovery window is larger or
  // smaller.
  if (mode_ == Mode::kProbeRTT) return Floor();
  if (InRecovery()) return std::min(congestion_window_, recovery_window_);
  return congestion_window_;
}

Bandwidth BbrSender::BandwidthEstimate() const {
  // Without an RTT sample there is nothing to divide by, so the rate counts as unlimited.
  if (rtt_stats_ == nullptr || rtt_stats_->SmoothedRTT() == 0) return common::congestion::kInfiniteBandwidth;
  ByteCount window = congestion_window_;
  if (mode_ == Mode::kProbeRTT)
    window = Floor();
  else if (recovery_state_ != Recovery::kNotInRecovery)
    window = std::min(congestion_window_, recovery_window_);
  // A window of 32,000 bytes and a smoothed RTT of 100 ms give 320,000 bytes/s, times 8 =
  // 2,560,000 bits/s.
  return static_cast<std::uint64_t>(WrapMul(window, 1'000'000'000)) /
         static_cast<std::uint64_t>(rtt_stats_->SmoothedRTT()) * 8;
}

void BbrSender::SetMaxDatagramSize(ByteCount size) {
  // The size may only grow; a smaller one is logged and leaves both this object and the pacer
  // unchanged.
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
  last_send_packet_ = number;
  bytes_in_flight_ = bytes_in_flight;
  // Sending again after an app-limited idle spell: the flag keeps the next congestion event from
  // entering ProbeRTT merely because the minimum RTT grew old meanwhile.
  if (bytes_in_flight == 0 && sampler_.IsAppLimited()) exiting_quiescence_ = true;
  if (aggregation_epoch_start_time_ == 0) aggregation_epoch_start_time_ = sent_time;
  sampler_.OnPacketSent(sent_time, number, bytes, bytes_in_flight, is_retransmittable);
}

void BbrSender::OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                                    std::span<const AckedPacketInfo> acked, std::span<const LostPacketInfo> lost) {
  // Taken before any acknowledgement is sampled, so later differences give the bytes this event
  // acknowledged, counting tracked packets only.
  const ByteCount before = sampler_.TotalBytesAcked();
  for (const auto& l : lost) sampler_.OnPacketLost(l.packet_number);
  bool round_start = false, min_rtt_expired = false;
  // An event with losses alone skips this block: it neither enters nor leaves recovery, but still
  // shrinks the recovery window at the end if recovery is under way.
  if (!acked.empty()) {
    const PacketNumber last = acked.back().packet_number;
    if (current_round_trip_end_ == 0 || current_round_trip_end_ < last) {
      current_round_trip_end_ = last;
      ++round_trip_count_;
      round_start = true;
    }
    min_rtt_expired = UpdateBandwidthAndMinRtt(event_time, acked);
    // Recovery lasts until a packet sent after the last loss is acknowledged.
    if (!lost.empty()) end_recovery_at_ = last_send_packet_;
    switch (recovery_state_) {
      case Recovery::kNotInRecovery:
        if (!lost.empty()) {
          recovery_state_ = Recovery::kConservation;
          // Zero asks CalculateRecoveryWindow, later in this same event, to seed the window from
          // the bytes in flight.
          recovery_window_ = 0;
          // Moving the mark to the last packet sent makes conservation last until something sent
          // after this point is acknowledged.
          current_round_trip_end_ = last_send_packet_;
        }
        break;
      case Recovery::kConservation:
        // The fall-through lets one event go from conservation through growth and out of recovery,
        // if it has no losses and its last packet lies beyond end_recovery_at_.
        if (round_start) recovery_state_ = Recovery::kGrowth;
        [[fallthrough]];
      case Recovery::kGrowth:
        if (lost.empty() && end_recovery_at_ < last) recovery_state_ = Recovery::kNotInRecovery;
        break;
    }
    UpdateAckAggregationBytes(event_time, sampler_.TotalBytesAcked() - before);
  }
  // The mode steps run before the window calculations because those read the mode and gain chosen
  // here. The full-bandwidth check likewise precedes the Startup exit that depends on it.
  if (mode_ == Mode::kProbeBW) UpdateGainCyclePhase(event_time, prior_in_flight, !lost.empty());
  if (round_start && !is_at_full_bandwidth_) CheckIfFullBandwidthReached();
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, round_start, min_rtt_expired);
  const ByteCount bytes_acked = sampler_.TotalBytesAcked() - before;
  ByteCount bytes_lost = 0;
  for (const auto& l : lost) bytes_lost += l.bytes_lost;
  CalculateCongestionWindow(bytes_acked);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);
}

bool BbrSender::UpdateBandwidthAndMinRtt(Time now, std::span<const AckedPacketInfo> acked) {
  Duration sample_min_rtt = common::congestion::kInfiniteRTT;
  for (const auto& a : acked) {
    if (a.bytes_acked == 0) return false;
    const BandwidthSample s = sampler_.OnPacketAcked(now, a.packet_number);
    last_sample_is_app_limited_ = s.state_at_send.is_app_limited;
    if (!s.state_at_send.is_app_limited) has_no_app_limited_sample_ = true;
    if (s.rtt > 0) sample_min_rtt = std::min(sample_min_rtt, s.rtt);
    // An app-limited sample shows only what the application offered, so it counts only when it
    // exceeds the current estimate.
    if (!s.state_at_send.is_app_limited || s.bandwidth > BandwidthEstimate())
      max_bandwidth_.Update(s.bandwidth, round_trip_count_);
  }
  if (sample_min_rtt == common::congestion::kInfiniteRTT) return false;
  min_rtt_since_last_probe_rtt_ = std::min(min_rtt_since_last_probe_rtt_, sample_min_rtt);
  // With a 40 ms minimum recorded at 0 s, a 55 ms sample at 5 s changes nothing. At 10.1 s the old
  // value has expired, so 55 ms replaces it although it is larger, and the returned true lets
  // ProbeRTT begin.
  const bool expired = min_rtt_ > 0 && now > min_rtt_timestamp_ + kBbrMinRttExpiry;
  if (!expired && min_rtt_ != 0 && sample_min_rtt >= min_rtt_) return false;
  min_rtt_ = sample_min_rtt;
  min_rtt_timestamp_ = now;
  min_rtt_since_last_probe_rtt_ = common::congestion::kInfiniteRTT;
  return expired;
}

void BbrSender::UpdateAckAggregationBytes(Time ack_time, ByteCount newly_acked) {
  const std::int64_t expected = BbrBytesIn(max_bandwidth_.Best(), ack_time - aggregation_epoch_start_time_);
  // The epoch's bytes, before adding the new ones, no longer exceed what the best bandwidth would
  // have delivered, so a new epoch starts with this event.
  if (aggregation_epoch_bytes_ <= expected) {
    aggregation_epoch_bytes_ = newly_acked;
    aggregation_epoch_start_time_ = ack_time;
    return;
  }
  // At 8 Mbit/s a 5 ms epoch expects 5000 bytes; 6000 already counted plus 1200 new make 7200, so
  // 2200 is recorded as excess.
  aggregation_epoch_bytes_ += newly_acked;
  max_ack_height_.Update(static_cast<std::uint64_t>(aggregation_epoch_bytes_ - expected), round_trip_count_);
}

Duration BbrSender::RttInUse() const { return min_rtt_ > 0 ? min_rtt_ : kBbrDefaultRtt; }

ByteCount BbrSender::GetTargetCongestionWindow(double gain) const {
  const Duration rtt = RttInUse();
  ByteCount w = TruncToInt64(static_cast<double>(WrapMul(rtt, static_cast<std::int64_t>(BandwidthEstimate()))) * gain);
  // A zero product falls back to the initial window times the gain. The floor then lifts small
  // gains: 0.75 × 32,000 = 24,000 becomes 32,000.
  if (w == 0) w = TruncToInt64(static_cast<double>(initial_congestion_window_) * gain);
  return std::max(w, Floor());
}

void BbrSender::UpdateGainCyclePhase(Time now, ByteCount prior_in_flight, bool has_losses) {
  bool advance = now - last_cycle_start_ > RttInUse();
  // A probing phase is held past its time until the in-flight bytes reach its target or a loss
  // shows up.
  if (pacing_gain_ > 1 && !has_losses && prior_in_flight < GetTargetCongestionWindow(pacing_gain_)) advance = false;
  // A draining phase may end before its time, as soon as the in-flight bytes are down to the
  // target for gain 1.
  if (pacing_gain_ < 1 && bytes_in_flight_ <= GetTargetCongestionWindow(1)) advance = true;
  if (!advance) return;
  cycle_current_offset_ = (cycle_current_offset_ + 1) % static_cast<int>(kBbrPacingGainCycle.size());
  last_cycle_start_ = now;
  pacing_gain_ = kBbrPacingGainCycle[cycle_current_offset_];
}

void BbrSender::EnterProbeBandwidthMode(Time now) {
  mode_ = Mode::kProbeBW;
  congestion_window_gain_ = congestion_window_gain_const_;
  // The remainder is 0 to 6 and the step below shifts 1 to 6 up to 2 to 7. A draw of 7 gives phase
  // 0 (gain 1.25), a draw of 8 gives 1 and then phase 2 (gain 1).
  int offset = static_cast<int>((random_() & 0x7FFFFFFFFFFFFFFFull) % (kBbrPacingGainCycle.size() - 1));
  if (offset > 0) ++offset;  // never start in the draining phase
  cycle_current_offset_ = offset;
  last_cycle_start_ = now;
  pacing_gain_ = kBbrPacingGainCycle[cycle_current_offset_];
}

void BbrSender::CheckIfFullBandwidthReached() {
  if (last_sample_is_app_limited_) return;
  // After 8 Mbit/s the next estimate must reach 10. If it reads 9, 9.5 and 9.9 instead, the third
  // miss sets the flag. The baseline stays at 8 during misses, so slow growth can still add up to
  // a pass.
  const Bandwidth target = TruncToUint64(static_cast<double>(bandwidth_at_last_round_) * kBbrStartupGrowthTarget);
  const Bandwidth estimate = BandwidthEstimate();
  if (estimate >= target) {
    bandwidth_at_last_round_ = estimate;
    rounds_without_bandwidth_gain_ = 0;
    return;
  }
  if (++rounds_without_bandwidth_gain_ >= num_startup_rtts_) is_at_full_bandwidth_ = true;
}

void BbrSender::MaybeExitStartupOrDrain(Time now) {
  if (mode_ == Mode::kStartup && is_at_full_bandwidth_) {
    mode_ = Mode::kDrain;
    pacing_gain_ = drain_gain_;
    congestion_window_gain_ = high_cwnd_gain_;
  }
  // Checked right after the step into Drain, so one event can pass from Startup to ProbeBW when
  // little is in flight.
  if (mode_ == Mode::kDrain && bytes_in_flight_ <= GetTargetCongestionWindow(1)) EnterProbeBandwidthMode(now);
}

void BbrSender::MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != Mode::kProbeRTT) {
    mode_ = Mode::kProbeRTT;
    pacing_gain_ = 1;
    exit_probe_rtt_at_ = 0;
  }
  if (mode_ == Mode::kProbeRTT) {
    // Repeated on each event in this mode, so packets sent under the reduced window are marked
    // app-limited and do not pull the bandwidth filter down.
    sampler_.OnAppLimited();
    if (exit_probe_rtt_at_ == 0) {
      // The 200 ms start only once the in-flight bytes have dropped to about the floor; until then
      // the exit time stays 0.
      if (bytes_in_flight_ < Floor() + max_datagram_size_) {
        exit_probe_rtt_at_ = now + kBbrProbeRttTime;
        probe_rtt_round_passed_ = false;
      }
    } else {
      if (is_round_start) probe_rtt_round_passed_ = true;
      // Both the time and a new round are required. Resetting the timestamp gives the minimum RTT
      // another 10 seconds before it expires.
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
  // The window is left as it was, so sending resumes from it after ProbeRTT.
  if (mode_ == Mode::kProbeRTT) return;
  ByteCount target = GetTargetCongestionWindow(congestion_window_gain_);
  if (is_at_full_bandwidth_) {
    target = WrapAdd(target, static_cast<std::int64_t>(max_ack_height_.Best()));
    // Grows by at most the acknowledged bytes but drops to the target at once; the recorded ack
    // excess gives bunched acknowledgements extra room.
    congestion_window_ = std::min(target, congestion_window_ + acked);
  } else if (congestion_window_ < target || sampler_.TotalBytesAcked() < initial_congestion_window_) {
    congestion_window_ += acked;
  }
  // With 1200-byte datagrams the upper limit is 10,000 × 1200 = 12,000,000 bytes.
  congestion_window_ = std::min(std::max(congestion_window_, Floor()), kBbrMaxWindowPackets * max_datagram_size_);
}

void BbrSender::CalculateRecoveryWindow(ByteCount acked, ByteCount lost) {
  if (recovery_state_ == Recovery::kNotInRecovery) return;
  if (recovery_window_ == 0) {
    recovery_window_ = bytes_in_flight_ + acked;
  } else {
    // In growth, a 30,000-byte window with 2400 lost and 1200 acknowledged becomes 28,800; in
    // conservation it stays at 27,600. The next steps raise it to at least the in-flight plus
    // acknowledged bytes, and to the floor.
    recovery_window_ = recovery_window_ >= lost ? recovery_window_ - lost : max_datagram_size_;
    if (recovery_state_ == Recovery::kGrowth) recovery_window_ += acked;
    recovery_window_ = std::max(recovery_window_, bytes_in_flight_ + acked);
  }
  recovery_window_ = std::max(recovery_window_, Floor());
}

}  // namespace zentra::transport::tuic::congestion
