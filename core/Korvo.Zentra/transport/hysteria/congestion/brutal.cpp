#include "transport/hysteria/congestion/brutal.h"

#include <algorithm>
#include <cmath>

namespace zentra::transport::hysteria::congestion {

namespace {
constexpr ByteCount kBrutalNoRttWindow = 10240;
constexpr double kBrutalWindowGain = 1.5;
constexpr double kBrutalMinAckRate = 0.8;
constexpr std::uint64_t kBrutalMinSamples = 50;
constexpr std::int64_t kBrutalSlots = 5;
constexpr common::congestion::Duration kBrutalMinWindowRtt = common::congestion::kMillisecond;
}  // namespace

// ---- Pacer.

std::int64_t BrutalPacer::Bandwidth() const { return owner_->PacingRate(); }

ByteCount BrutalPacer::MaxBurstSize() const {
  return std::max<ByteCount>(Bandwidth() * 2'000'000 / 1'000'000'000, 10 * max_datagram_size_);
}

ByteCount BrutalPacer::Budget(Time now) const {
  const ByteCount burst = MaxBurstSize();
  if (last_sent_time_ == 0) return burst;
  // The refill saturates at the burst: 128-bit, so a long idle cannot wrap.
  const __int128 refill = static_cast<__int128>(Bandwidth()) * (now - last_sent_time_) / 1'000'000'000;
  const __int128 budget = static_cast<__int128>(budget_at_last_sent_) + refill;
  return budget > burst ? burst : static_cast<ByteCount>(budget);
}

void BrutalPacer::SentPacket(Time send_time, ByteCount size) {
  const ByteCount b = Budget(send_time);
  budget_at_last_sent_ = b < size ? 0 : b - size;
  last_sent_time_ = send_time;
}

Time BrutalPacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return 0;
  const double wait =
      std::ceil(static_cast<double>(max_datagram_size_ - budget_at_last_sent_) * 1e9 / static_cast<double>(Bandwidth()));
  const auto d = wait >= 9.2e18 ? INT64_MAX / 2 : static_cast<std::int64_t>(wait);
  return last_sent_time_ + std::max<std::int64_t>(d, common::congestion::kMillisecond);
}

// ---- Sender.

ByteCount BrutalSender::GetCongestionWindow() {
  common::congestion::Duration rtt = 0;
  if (rtt_stats_ != nullptr) rtt = std::max(rtt_stats_->LatestRTT(), rtt_stats_->SmoothedRTT());
  if (rtt <= 0) return kBrutalNoRttWindow;
  // Acknowledgements and loss detection run on the QUIC timer granularity
  // (1 ms): below it the window would hold less than one receive batch, so a
  // single ACK covers it and one lost ACK stalls the sender until the probe
  // timeout. The window covers at least one granularity period.
  rtt = std::max(rtt, kBrutalMinWindowRtt);
  const double seconds =
      static_cast<double>(rtt / common::congestion::kSecond) +
      static_cast<double>(rtt % common::congestion::kSecond) / 1e9;
  return static_cast<ByteCount>(static_cast<double>(bps_) * seconds * kBrutalWindowGain / ack_rate_);
}

void BrutalSender::UpdateAckRate(Time event_time, std::uint64_t acked, std::uint64_t lost) {
  const std::int64_t t = event_time / common::congestion::kSecond;
  auto& slot = slots_[static_cast<std::size_t>(((t % kBrutalSlots) + kBrutalSlots) % kBrutalSlots)];
  if (slot.timestamp == t) {
    slot.ack_count += acked;
    slot.loss_count += lost;
  } else {
    slot = {t, acked, lost};
  }
  std::uint64_t acks = 0, losses = 0;
  for (const auto& s : slots_) {
    if (s.timestamp < t - kBrutalSlots) continue;
    acks += s.ack_count;
    losses += s.loss_count;
  }
  if (acks + losses < kBrutalMinSamples) {
    ack_rate_ = 1.0;
    return;
  }
  ack_rate_ = std::max(static_cast<double>(acks) / static_cast<double>(acks + losses), kBrutalMinAckRate);
}

}  // namespace zentra::transport::hysteria::congestion
