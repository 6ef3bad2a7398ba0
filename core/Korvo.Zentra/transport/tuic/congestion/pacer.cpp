/*
 * Turns the owner's bandwidth estimate into a send budget. The budget is stored only when a packet
 * is sent and is otherwise computed from the time passed since then.
 */
#include "transport/tuic/congestion/pacer.h"

#include <algorithm>
#include <cmath>

#include "transport/tuic/congestion/arith.h"

namespace zentra::transport::tuic::congestion {

Pacer::Pacer(BandwidthFn estimate) : estimate_(std::move(estimate)) { budget_at_last_sent_ = MaxBurstSize(); }

// Paces 25% above the estimate, so that pacing doesn't keep the window from filling.
std::uint64_t Pacer::AdjustedBandwidth() const { return estimate_() / 8 * 5 / 4; }

ByteCount Pacer::MaxBurstSize() const {
  const auto rate = static_cast<std::int64_t>(AdjustedBandwidth());
  return std::max<ByteCount>(WrapMul(rate, 2'000'000) / 1'000'000'000, 10 * max_datagram_size_);
}

ByteCount Pacer::Budget(Time now) const {
  // Nothing sent yet: a full burst is available.
  if (last_sent_time_ == 0) return MaxBurstSize();
  const auto rate = static_cast<std::int64_t>(AdjustedBandwidth());
  const ByteCount budget = WrapAdd(budget_at_last_sent_, WrapMul(rate, now - last_sent_time_) / 1'000'000'000);
  return std::min(budget, MaxBurstSize());
}

void Pacer::SentPacket(Time send_time, ByteCount size) {
  const ByteCount b = Budget(send_time);
  budget_at_last_sent_ = b < size ? 0 : b - size;
  last_sent_time_ = send_time;
}

Time Pacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return 0;
  const double rate = static_cast<double>(AdjustedBandwidth());
  // The time to refill one packet's shortfall: 1252 bytes at 1250000 B/s take 1001600 ns. Waits
  // under 1 ms are raised to 1 ms.
  const double wait = std::ceil(static_cast<double>(max_datagram_size_ - budget_at_last_sent_) * 1e9 / rate);
  return last_sent_time_ + std::max<std::int64_t>(TruncToInt64(wait), common::congestion::kMillisecond);
}

}  // namespace zentra::transport::tuic::congestion
