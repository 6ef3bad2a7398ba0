#pragma once
// The token-bucket pacer of the second-generation BBR: as the first one, fed
// in bytes per second, starting with 12800 bytes of 1280-byte packets, and
// with a guard against an accumulated budget that wrapped negative.

#include <cstdint>
#include <functional>

#include "common/congestion/congestion.h"

namespace zentra::transport::tuic::congestion_v2 {

using common::congestion::ByteCount;
using common::congestion::Time;

class Pacer {
 public:
  /// The pacing rate in bytes per second.
  using BandwidthFn = std::function<std::int64_t()>;
  explicit Pacer(BandwidthFn rate) : rate_(std::move(rate)) {}

  void SentPacket(Time send_time, ByteCount size);
  ByteCount Budget(Time now) const;
  Time TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { max_datagram_size_ = size; }
  ByteCount MaxBurstSize() const;
  ByteCount BudgetAtLastSent() const { return budget_at_last_sent_; }

  /// For tests: the state after a send.
  void SetState(ByteCount budget, Time last_sent) {
    budget_at_last_sent_ = budget;
    last_sent_time_ = last_sent;
  }

 private:
  ByteCount budget_at_last_sent_ = 12800;
  ByteCount max_datagram_size_ = 1280;
  Time last_sent_time_ = 0;
  BandwidthFn rate_;
};

}  // namespace zentra::transport::tuic::congestion_v2
