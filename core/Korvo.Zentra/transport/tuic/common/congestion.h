#pragma once
// The engine's own congestion controllers by name, for a QUIC connection of
// TUIC (both ends) and of Hysteria2: they run in front of the QUIC stack's
// controller (see `quic::Connection::SetCongestionControl`).

#include <cstdint>
#include <string_view>

#include "common/congestion/congestion.h"
#include "transport/quic/quic.h"

namespace zentra::transport::tuic {

/// The packet size a connection's controller counts with unless its owner
/// configures another.
inline constexpr std::uint16_t kInitialPacketSize = 1280;

/// The controller of `name`, with `cwnd` packets of initial window (0: 32),
/// P = `packet_size`:
///   "cubic", "new_reno": CUBIC or New Reno, 32 × P, at most 20000 × P;
///   "bbr", "bbr_zentra_v2": second-generation BBR, window × P, at most 20000 × P;
///   "bbr_zentra_v1": first-generation BBR, window × 1280 bytes, initial
///   recovery window 12800000.
/// Null for any other name (compared exactly).
common::congestion::CongestionControlPtr NewCongestionController(std::string_view name, int cwnd,
                                                                 std::uint16_t packet_size = kInitialPacketSize);

/// Installs that controller on `connection`, replacing the one it had; any
/// other name installs nothing. Call it on the connection's own context,
/// before it carries traffic.
void SetCongestionController(quic::Connection& connection, std::string_view name, int cwnd,
                             std::uint16_t packet_size = kInitialPacketSize);

}  // namespace zentra::transport::tuic
