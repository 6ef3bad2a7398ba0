#pragma once
// The congestion-controller contract of the engine's QUIC connections: what
// the endpoint's send gate asks before sending and tells after sending, and
// how acknowledgements and losses reach the controller. Every controller
// (CUBIC/New Reno, both BBR generations, Brutal) implements it; the endpoint
// includes only this header. Calls come from the connection's own executor,
// one at a time, so controllers take no locks.

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

namespace zentra::common::congestion {

/// Nanoseconds since the clock's epoch; 0 is the zero time ("unset").
using Time = std::int64_t;
/// Nanoseconds.
using Duration = std::int64_t;
/// Bytes and packet numbers; -1 is "no packet".
using ByteCount = std::int64_t;
using PacketNumber = std::int64_t;
/// Bits per second; the largest value is infinite.
using Bandwidth = std::uint64_t;

inline constexpr PacketNumber kInvalidPacketNumber = -1;
inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<Bandwidth>::max();
inline constexpr Duration kInfiniteRTT = std::numeric_limits<Duration>::max();
inline constexpr Duration kMillisecond = 1'000'000;
inline constexpr Duration kSecond = 1'000'000'000;

/// The time source a controller reads; tests pass a fake one.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

/// The steady clock of the machine, in the endpoint's time base (the one
/// the endpoint's timestamps use, so controller times and send times agree).
class DefaultClock final : public Clock {
 public:
  Time Now() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

/// A clock a test moves by hand.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start = kSecond) : now_(start) {}
  Time Now() const override { return now_; }
  void Set(Time t) { now_ = t; }
  void Advance(Duration d) { now_ += d; }

 private:
  Time now_;
};

/// Round-trip statistics of one connection, each zero before the first
/// sample. The endpoint copies ngtcp2's figures in; the simulator feeds
/// samples through `Update` (RFC 9002, section 5).
class RTTStats {
 public:
  Duration LatestRTT() const { return latest_; }
  Duration SmoothedRTT() const { return smoothed_; }
  Duration MinRTT() const { return min_; }
  Duration MeanDeviation() const { return rttvar_; }

  void Set(Duration latest, Duration smoothed, Duration min) {
    latest_ = latest;
    smoothed_ = smoothed;
    min_ = min;
  }
  /// One RTT sample with the peer's reported ack delay.
  void Update(Duration sample, Duration ack_delay = 0) {
    if (sample <= 0) return;
    latest_ = sample;
    if (min_ == 0 || sample < min_) min_ = sample;
    Duration adjusted = sample;
    if (sample >= min_ + ack_delay) adjusted = sample - ack_delay;
    if (smoothed_ == 0) {
      smoothed_ = adjusted;
      rttvar_ = adjusted / 2;
      return;
    }
    const Duration dev = smoothed_ > adjusted ? smoothed_ - adjusted : adjusted - smoothed_;
    rttvar_ = (3 * rttvar_ + dev) / 4;
    smoothed_ = (7 * smoothed_ + adjusted) / 8;
  }

 private:
  Duration latest_ = 0, smoothed_ = 0, min_ = 0, rttvar_ = 0;
};

/// One newly acknowledged packet.
struct AckedPacketInfo {
  PacketNumber packet_number = kInvalidPacketNumber;
  ByteCount bytes_acked = 0;
  Time receive_time = 0;
};

/// One packet declared lost.
struct LostPacketInfo {
  PacketNumber packet_number = kInvalidPacketNumber;
  ByteCount bytes_lost = 0;
};

/// The operations the endpoint calls on a connection's controller.
class CongestionControl {
 public:
  virtual ~CongestionControl() = default;
  /// The connection's RTT figures; they outlive the controller.
  virtual void SetRTTStatsProvider(const RTTStats* stats) = 0;
  /// The earliest time the next packet may leave; the zero time means now.
  virtual Time TimeUntilSend(ByteCount bytes_in_flight) = 0;
  /// Whether a full packet may leave at `now`.
  virtual bool HasPacingBudget(Time now) = 0;
  /// A packet left; `bytes_in_flight` is the count before it.
  virtual void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber packet_number, ByteCount bytes,
                            bool is_retransmittable) = 0;
  virtual bool CanSend(ByteCount bytes_in_flight) = 0;
  virtual void MaybeExitSlowStart() = 0;
  /// Once per newly acknowledged packet.
  virtual void OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount prior_in_flight, Time event_time) = 0;
  /// Once per lost packet.
  virtual void OnCongestionEvent(PacketNumber number, ByteCount lost_bytes, ByteCount prior_in_flight) = 0;
  /// Once per acknowledgement or loss event, after the per-packet calls.
  virtual void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time, std::span<const AckedPacketInfo> acked,
                                   std::span<const LostPacketInfo> lost) = 0;
  /// Never smaller than before; a smaller size is logged and ignored.
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  virtual ByteCount GetCongestionWindow() = 0;
  // Asked by some QUIC stacks, consulted by nothing here.
  virtual bool InSlowStart() { return false; }
  virtual bool InRecovery() { return false; }
  virtual void OnRetransmissionTimeout(bool /*packets_retransmitted*/) {}
};
using CongestionControlPtr = std::unique_ptr<CongestionControl>;

}  // namespace zentra::common::congestion
