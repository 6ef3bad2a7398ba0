#pragma once
// A deterministic network simulator for congestion controllers: one bulk
// sender behind a bottleneck (rate, one-way delay, drop-tail queue, seeded or
// listed losses) and a receiver that acknowledges every one or two packets.
// The sender detects losses as RFC 9002 does (three packets or 9/8 RTT after
// a later packet was acknowledged, or a probe time-out) and feeds the
// controller the calls the QUIC endpoint makes, on a `ManualClock`.

#include <cstdint>
#include <functional>
#include <vector>

#include "common/congestion/congestion.h"

namespace zentra::testing::netsim {

using common::congestion::ByteCount;
using common::congestion::CongestionControl;
using common::congestion::Duration;
using common::congestion::ManualClock;
using common::congestion::PacketNumber;
using common::congestion::RTTStats;
using common::congestion::Time;

struct Link {
  /// Bottleneck rate, bits per second.
  std::uint64_t rate_bps = 100'000'000;
  Duration one_way_delay = 20 * common::congestion::kMillisecond;
  /// Drop-tail queue before the bottleneck, bytes.
  ByteCount queue_bytes = 256 * 1024;
  /// Share of packets dropped at random (after the queue), 0..1.
  double loss_rate = 0;
  std::uint64_t seed = 1;
  /// Packet numbers dropped on purpose.
  std::vector<PacketNumber> drop;
  /// The receiver acknowledges every `ack_every` packets (or after 1 ms).
  int ack_every = 1;
  ByteCount packet_size = 1252;
  /// Simulated time of the run.
  Duration duration = 10 * common::congestion::kSecond;
  /// Bytes the sender has to send; 0 is unlimited.
  ByteCount total_bytes = 0;
};

struct Snapshot {
  Time now = 0;
  ByteCount bytes_in_flight = 0;
  ByteCount congestion_window = 0;
  ByteCount queue = 0;
  ByteCount delivered = 0;
};

struct Result {
  /// Bytes acknowledged (each packet once).
  ByteCount delivered = 0;
  /// Delivered bits per second over the run.
  double goodput_bps = 0;
  std::uint64_t sent = 0, lost = 0, dropped = 0;
  ByteCount max_queue = 0;
  /// Mean queue in bytes, sampled at each arrival at the bottleneck.
  double mean_queue = 0;
  /// Mean queue over the second half of the run.
  double mean_queue_late = 0;
  Duration duration = 0;
  /// Time the last byte was acknowledged when `total_bytes` was set.
  Time finished_at = 0;
};

/// Runs `cc` over `link`; `observe` sees the state after each ack event.
Result Run(CongestionControl& cc, ManualClock& clock, const Link& link,
           const std::function<void(const Snapshot&)>& observe = {});

}  // namespace zentra::testing::netsim
