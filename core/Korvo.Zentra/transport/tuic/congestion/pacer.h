#pragma once
// A token-bucket pacer: the budget refills at the owner's rate, holds at most
// one burst (2 ms of sending, at least ten full packets), and a packet that
// finds the budget short waits at least 1 ms after the last one.

#include <cstdint>
#include <functional>

#include "common/congestion/congestion.h"

namespace zentra::transport::tuic::congestion {

using common::congestion::ByteCount;
using common::congestion::Time;

class Pacer {
 public:
  /// The owner's bandwidth estimate in bits per second; the pacer sends at
  /// (estimate ÷ 8) × 5 ÷ 4 bytes per second.
  using BandwidthFn = std::function<std::uint64_t()>;
  explicit Pacer(BandwidthFn estimate);

  void SentPacket(Time send_time, ByteCount size);
  ByteCount Budget(Time now) const;
  /// The earliest time the next packet may go; 0 means at once.
  Time TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { max_datagram_size_ = size; }

  ByteCount MaxBurstSize() const;
  ByteCount BudgetAtLastSent() const { return budget_at_last_sent_; }
  /// The pacing rate in bytes per second.
  std::uint64_t AdjustedBandwidth() const;

 private:
  ByteCount budget_at_last_sent_ = 0;
  ByteCount max_datagram_size_ = 1252;
  Time last_sent_time_ = 0;
  BandwidthFn estimate_;
};

}  // namespace zentra::transport::tuic::congestion
