/*
 * Spaces out packets with a byte budget that refills at the current rate and is charged by sends:
 * SentPacket stores what is left with the send time, and Budget and TimeUntilSend work from that
 * pair.
 */
#include "transport/tuic/congestion_v2/pacer.h"

#include <algorithm>
#include <cmath>

#include "transport/tuic/congestion/arith.h"

namespace zentra::transport::tuic::congestion_v2 {

using congestion::TruncToInt64;
using congestion::WrapAdd;
using congestion::WrapMul;

ByteCount Pacer::MaxBurstSize() const {
  // At 1,000,000 bytes per second the rate term is 2,000 bytes, so the floor of 10 datagrams of
  // 1280 wins with 12,800; at 10,000,000 the result is 20,000.
  return std::max<ByteCount>(WrapMul(rate_(), 2'000'000) / 1'000'000'000, 10 * max_datagram_size_);
}

ByteCount Pacer::Budget(Time now) const {
  if (last_sent_time_ == 0) return MaxBurstSize();
  ByteCount budget = WrapAdd(budget_at_last_sent_, WrapMul(rate_(), now - last_sent_time_) / 1'000'000'000);
  if (budget < 0) budget = (std::int64_t{1} << 62) - 1;
  return std::min(budget, MaxBurstSize());
}

void Pacer::SentPacket(Time send_time, ByteCount size) {
  // Read before the timestamp moves, or the refill since the previous send would be lost.
  const ByteCount b = Budget(send_time);
  budget_at_last_sent_ = b < size ? 0 : b - size;
  last_sent_time_ = send_time;
}

Time Pacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return 0;
  const double wait = std::ceil(static_cast<double>(max_datagram_size_ - budget_at_last_sent_) * 1e9 /
                                static_cast<double>(rate_()));
  // The result is a point in time, not a delay, while the 0 above means send now.
  return last_sent_time_ + std::max<std::int64_t>(TruncToInt64(wait), common::congestion::kMillisecond);
}

}  // namespace zentra::transport::tuic::congestion_v2
