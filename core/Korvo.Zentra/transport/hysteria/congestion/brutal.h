#pragma once
// Brutal: sends at the rate the server granted and never backs off on loss.
// When packets are lost it divides the rate (and window) by the recent
// delivery ratio, at most by 1.25, so that the delivered rate stays near the
// target. A pacer spreads packets evenly at that rate.

#include <array>
#include <cstdint>

#include "common/congestion/congestion.h"

namespace zentra::transport::hysteria::congestion {

using common::congestion::AckedPacketInfo;
using common::congestion::ByteCount;
using common::congestion::LostPacketInfo;
using common::congestion::PacketNumber;
using common::congestion::RTTStats;
using common::congestion::Time;

inline constexpr ByteCount kBrutalInitialMaxDatagramSize = 1252;

class BrutalSender;

/// The pacer: budget refilled at the sender's rate, one burst at most.
class BrutalPacer {
 public:
  explicit BrutalPacer(const BrutalSender* owner) : owner_(owner) {}
  void SentPacket(Time send_time, ByteCount size);
  ByteCount Budget(Time now) const;
  Time TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { max_datagram_size_ = size; }
  ByteCount MaxBurstSize() const;
  ByteCount BudgetAtLastSent() const { return budget_at_last_sent_; }
  void SetState(ByteCount budget, Time last_sent) {
    budget_at_last_sent_ = budget;
    last_sent_time_ = last_sent;
  }

 private:
  std::int64_t Bandwidth() const;
  const BrutalSender* owner_;
  ByteCount budget_at_last_sent_ = 10 * kBrutalInitialMaxDatagramSize;
  ByteCount max_datagram_size_ = kBrutalInitialMaxDatagramSize;
  Time last_sent_time_ = 0;
};

class BrutalSender final : public common::congestion::CongestionControl {
 public:
  /// `bps`: the target rate in bytes per second.
  explicit BrutalSender(std::uint64_t bps) : bps_(bps) {}

  void SetRTTStatsProvider(const RTTStats* stats) override { rtt_stats_ = stats; }
  Time TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= max_datagram_size_; }
  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < GetCongestionWindow(); }
  ByteCount GetCongestionWindow() override;
  void OnPacketSent(Time sent_time, ByteCount, PacketNumber, ByteCount bytes, bool) override {
    pacer_.SentPacket(sent_time, bytes);
  }
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void MaybeExitSlowStart() override {}
  void OnCongestionEventEx(ByteCount, Time event_time, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override {
    UpdateAckRate(event_time, acked.size(), lost.size());
  }
  void SetMaxDatagramSize(ByteCount size) override {
    max_datagram_size_ = size;
    pacer_.SetMaxDatagramSize(size);
  }

  /// The pacing rate: bps ÷ ack rate.
  std::int64_t PacingRate() const { return static_cast<std::int64_t>(static_cast<double>(bps_) / ack_rate_); }
  double AckRate() const { return ack_rate_; }
  const BrutalPacer& Pacer() const { return pacer_; }
  BrutalPacer& MutablePacer() { return pacer_; }
  void UpdateAckRate(Time event_time, std::uint64_t acked, std::uint64_t lost);

 private:
  struct Slot {
    std::int64_t timestamp = 0;
    std::uint64_t ack_count = 0, loss_count = 0;
  };
  const RTTStats* rtt_stats_ = nullptr;
  std::uint64_t bps_;
  ByteCount max_datagram_size_ = kBrutalInitialMaxDatagramSize;
  std::array<Slot, 5> slots_{};
  double ack_rate_ = 1.0;
  BrutalPacer pacer_{this};
};

}  // namespace zentra::transport::hysteria::congestion
