/*
 * Computes the congestion window from sends, acks and losses. The sender decides whether an event
 * may move the window, then applies a one-packet slow start step, a New Reno ack count or the
 * cubic curve. The curve is measured from an epoch that a loss or an underused window closes and
 * the next growth step reopens. Hybrid slow start only gives a verdict; the sender acts on it by
 * lowering the slow start threshold to the current window. The same window, divided by the
 * smoothed RTT, sets the pacing rate.
 */
#include "transport/tuic/congestion/cubic.h"

#include <algorithm>
#include <cmath>

#include "log/log.h"
#include "transport/tuic/congestion/arith.h"

namespace zentra::transport::tuic::congestion {

namespace {
constexpr ByteCount kCubicPacketSize = 1280;
constexpr int kCubeScale = 40;
constexpr std::int64_t kCubeCongestionWindowScale = 410;
// The inverse of the scale used for growth, so that the cube root of this factor times the missing
// bytes is a time in 1/1024 s. Integer division gives 2^40 ÷ 410 ÷ 1280 = 2095105.
constexpr std::int64_t kCubeFactor = (std::int64_t{1} << kCubeScale) / kCubeCongestionWindowScale / kCubicPacketSize;
constexpr float kCubicBeta = 0.7f;
constexpr float kCubicBetaLastMax = 0.85f;
constexpr double kRenoBeta = 0.7;
constexpr ByteCount kMaxBurstPackets = 3;
constexpr ByteCount kHybridLowWindow = 16;
constexpr std::uint32_t kHybridMinSamples = 8;
constexpr std::int64_t kHybridMinDelayUs = 4000, kHybridMaxDelayUs = 16000;
constexpr int kHybridDelayFactorShift = 3;
}  // namespace

static_assert(kCubeFactor == 2095105);

// ---- Cubic.

float Cubic::Beta() const {
  // Acts as N flows of which one backs off: N = 1 gives 0.7, N = 2 would give (2 - 1 + 0.7) ÷ 2 =
  // 0.85.
  return (static_cast<float>(num_connections_) - 1 + kCubicBeta) / static_cast<float>(num_connections_);
}
float Cubic::BetaLastMax() const {
  return (static_cast<float>(num_connections_) - 1 + kCubicBetaLastMax) / static_cast<float>(num_connections_);
}
float Cubic::Alpha() const {
  const float b = Beta();
  // The additive step, in packets per window, that offsets the milder backoff compared with a TCP
  // that halves. For one connection it is 3 × 0.3 ÷ 1.7, about 0.53.
  return 3 * static_cast<float>(num_connections_) * static_cast<float>(num_connections_) * (1 - b) / (1 + b);
}

void Cubic::Reset() {
  epoch_ = 0;
  last_max_congestion_window_ = 0;
  acked_bytes_count_ = 0;
  estimated_tcp_congestion_window_ = 0;
  origin_point_congestion_window_ = 0;
  time_to_origin_point_ = 0;
  last_target_congestion_window_ = 0;
}

ByteCount Cubic::CongestionWindowAfterPacketLoss(ByteCount current) {
  // A loss more than one packet below the previous peak suggests that capacity has shrunk, so a
  // lower peak is remembered and other flows get room sooner. With a peak of 129281, a loss at
  // 128000 stores 108800 and returns 89600.
  if (current + kCubicPacketSize < last_max_congestion_window_)
    last_max_congestion_window_ = static_cast<ByteCount>(BetaLastMax() * static_cast<float>(current));
  else
    last_max_congestion_window_ = current;
  epoch_ = 0;
  return static_cast<ByteCount>(static_cast<float>(current) * Beta());
}

ByteCount Cubic::CongestionWindowAfterAck(ByteCount acked, ByteCount current, Duration delay_min, Time event_time) {
  acked_bytes_count_ += acked;
  // Zero means no epoch is open. The first ack after that fixes the curve's origin and restarts
  // both the byte count and the TCP estimate from the current window.
  if (epoch_ == 0) {
    epoch_ = event_time;
    acked_bytes_count_ = acked;
    estimated_tcp_congestion_window_ = current;
    if (current < last_max_congestion_window_) {
      // Time the curve needs to climb back to the old peak, in 1/1024 s. From 89600 to 128000
      // bytes, 38400 are missing, and the cube root of 2095105 × 38400 is 4316, about 4.2 s.
      time_to_origin_point_ = static_cast<std::uint32_t>(
          std::cbrt(static_cast<double>(WrapMul(kCubeFactor, last_max_congestion_window_ - current))));
      origin_point_congestion_window_ = last_max_congestion_window_;
    } else {
      // Already at or above the old peak: the curve starts at its flat point and only rises from
      // here.
      time_to_origin_point_ = 0;
      origin_point_congestion_window_ = current;
    }
  }
  // Time since the epoch plus one minimum RTT, in 1/1024 s.
  const std::int64_t elapsed = (event_time + delay_min - epoch_) / 1000 * 1024 / 1'000'000;
  std::int64_t offset = static_cast<std::int64_t>(time_to_origin_point_) - elapsed;
  // Only the distance from the origin matters for the cube; the side is chosen again below when
  // the target is formed.
  if (offset < 0) offset = -offset;
  const std::int64_t delta =
      WrapMul(WrapMul(WrapMul(WrapMul(kCubeCongestionWindowScale, offset), offset), offset), kCubicPacketSize) >>
      kCubeScale;
  // Before the origin time the curve approaches the peak from below, afterwards it grows past it.
  // In the example above, at the first ack with a 50 ms minimum RTT, elapsed is 51, the delta
  // 37029 and the target 90971.
  ByteCount target = elapsed > static_cast<std::int64_t>(time_to_origin_point_) ? origin_point_congestion_window_ + delta
                                                                                 : origin_point_congestion_window_ - delta;
  // Limits growth to half the bytes just acked, so a steep curve can't cause a burst. The
  // example's 90971 is cut to 89600 + 1280 ÷ 2 = 90240.
  target = std::min(target, current + acked_bytes_count_ / 2);
  estimated_tcp_congestion_window_ += static_cast<ByteCount>(static_cast<float>(acked_bytes_count_) * Alpha() *
                                                             static_cast<float>(kCubicPacketSize) /
                                                             static_cast<float>(estimated_tcp_congestion_window_));
  acked_bytes_count_ = 0;
  last_target_congestion_window_ = target;
  // The estimate of what plain TCP would reach acts as a lower bound, which matters where the
  // cubic curve is nearly flat.
  return std::max(target, estimated_tcp_congestion_window_);
}

// ---- Hybrid slow start.

void HybridSlowStart::StartReceiveRound(PacketNumber last_sent) {
  end_packet_number_ = last_sent;
  current_min_rtt_ = 0;
  rtt_sample_count_ = 0;
  started_ = true;
}

bool HybridSlowStart::ShouldExitSlowStart(Duration latest_rtt, Duration min_rtt, ByteCount congestion_window_packets) {
  // A round begins lazily at the first sample after the previous one ended, and covers the packets
  // sent up to now.
  if (!started_) StartReceiveRound(last_sent_packet_number_);
  if (hystart_found_) return true;
  ++rtt_sample_count_;
  // Only the first eight samples of a round count, and their minimum is used so that a single
  // delayed ack can't trigger the exit.
  if (rtt_sample_count_ <= kHybridMinSamples && (current_min_rtt_ == 0 || current_min_rtt_ > latest_rtt))
    current_min_rtt_ = latest_rtt;
  if (rtt_sample_count_ == kHybridMinSamples) {
    // An eighth of the minimum RTT, clamped: 100 ms gives 12.5 ms, 10 ms gives 1.25 ms raised to 4
    // ms, and 200 ms gives 25 ms lowered to 16 ms.
    const std::int64_t threshold_us =
        std::clamp<std::int64_t>((min_rtt / 1000) >> kHybridDelayFactorShift, kHybridMinDelayUs, kHybridMaxDelayUs);
    if (current_min_rtt_ > min_rtt + threshold_us * 1000) hystart_found_ = true;
  }
  return congestion_window_packets >= kHybridLowWindow && hystart_found_;
}

// ---- Sender.

CubicSender::CubicSender(const Clock* clock, bool reno, ByteCount max_datagram_size, ByteCount initial_window,
                         ByteCount initial_max_window)
    : cubic_(clock),
      clock_(clock),
      reno_(reno),
      congestion_window_(initial_window),
      initial_congestion_window_(initial_window),
      initial_max_congestion_window_(initial_max_window),
      max_datagram_size_(max_datagram_size),
      pacer_([this] { return BandwidthEstimate(); }) {}

Bandwidth CubicSender::BandwidthEstimate() const {
  // Without an RTT there is nothing to divide by, so pacing is left effectively unlimited until
  // the first sample.
  if (rtt_stats_ == nullptr || rtt_stats_->SmoothedRTT() == 0) return common::congestion::kInfiniteBandwidth;
  return static_cast<std::uint64_t>(congestion_window_) * 1'000'000'000 /
         static_cast<std::uint64_t>(rtt_stats_->SmoothedRTT()) * 8;
}

void CubicSender::OnPacketSent(Time sent_time, ByteCount, PacketNumber number, ByteCount bytes,
                               bool is_retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  if (!is_retransmittable) return;
  largest_sent_packet_number_ = number;
  hybrid_slow_start_.OnPacketSent(number);
}

void CubicSender::MaybeExitSlowStart() {
  if (!InSlowStart() || rtt_stats_ == nullptr) return;
  if (hybrid_slow_start_.ShouldExitSlowStart(rtt_stats_->LatestRTT(), rtt_stats_->MinRTT(),
                                             congestion_window_ / max_datagram_size_))
    slow_start_threshold_ = congestion_window_;
}

void CubicSender::OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount prior_in_flight,
                                Time event_time) {
  // Must precede the recovery check, which reads this value: the ack of a packet sent after the
  // cut is what ends recovery.
  largest_acked_packet_number_ = std::max(largest_acked_packet_number_, number);
  if (InRecovery()) return;
  MaybeIncreaseCwnd(acked_bytes, prior_in_flight, event_time);
  if (InSlowStart()) hybrid_slow_start_.OnPacketAcked(number);
}

bool CubicSender::IsCwndLimited(ByteCount bytes_in_flight) {
  const ByteCount cwnd = congestion_window_;
  if (bytes_in_flight >= cwnd) return true;
  const ByteCount available = cwnd - bytes_in_flight;
  const bool slow_start_limited = InSlowStart() && bytes_in_flight > cwnd / 2;
  return slow_start_limited || available <= kMaxBurstPackets * max_datagram_size_;
}

void CubicSender::MaybeIncreaseCwnd(ByteCount acked_bytes, ByteCount prior_in_flight, Time event_time) {
  // A window that the sender did not fill has not been tested against the path, so it must not
  // grow. Closing the epoch keeps idle time from counting as elapsed time on the curve.
  if (!IsCwndLimited(prior_in_flight)) {
    cubic_.OnApplicationLimited();
    return;
  }
  if (congestion_window_ >= MaxCongestionWindow()) return;
  if (InSlowStart()) {
    congestion_window_ += max_datagram_size_;
    return;
  }
  if (reno_) {
    ++num_acked_packets_;
    // One packet of growth per window of acks: at 100 packets, 100 acks are needed.
    if (num_acked_packets_ >= static_cast<std::uint64_t>(congestion_window_ / max_datagram_size_)) {
      congestion_window_ += max_datagram_size_;
      num_acked_packets_ = 0;
    }
    return;
  }
  const Duration min_rtt = rtt_stats_ ? rtt_stats_->MinRTT() : 0;
  congestion_window_ = std::min(MaxCongestionWindow(),
                                cubic_.CongestionWindowAfterAck(acked_bytes, congestion_window_, min_rtt, event_time));
}

void CubicSender::OnCongestionEvent(PacketNumber number, ByteCount, ByteCount) {
  // Packets sent before the last cut belong to the same loss episode, so the window is reduced
  // once for it rather than once per lost packet.
  if (number <= largest_sent_at_last_cutback_) return;
  last_cutback_exited_slowstart_ = InSlowStart();
  if (reno_)
    congestion_window_ = static_cast<ByteCount>(static_cast<double>(congestion_window_) * kRenoBeta);
  else
    congestion_window_ = cubic_.CongestionWindowAfterPacketLoss(congestion_window_);
  if (congestion_window_ < MinCongestionWindow()) congestion_window_ = MinCongestionWindow();
  // Threshold equal to window ends slow start, because slow start requires the window to be
  // strictly below it.
  slow_start_threshold_ = congestion_window_;
  largest_sent_at_last_cutback_ = largest_sent_packet_number_;
  num_acked_packets_ = 0;
}

void CubicSender::SetMaxDatagramSize(ByteCount size) {
  if (size < max_datagram_size_) {
    log::Warnln("congestion: ignoring a smaller max datagram size ({} after {})", size, max_datagram_size_);
    return;
  }
  // Has to be read before the size changes, since the minimum depends on it. A window of 2560 at
  // size 1280 becomes 2800 at size 1400; a larger window is kept.
  const bool at_min = congestion_window_ == MinCongestionWindow();
  max_datagram_size_ = size;
  if (at_min) congestion_window_ = MinCongestionWindow();
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace zentra::transport::tuic::congestion
