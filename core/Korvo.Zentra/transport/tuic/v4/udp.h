#pragma once
// The UDP relay of TUIC version 4: one `Packet` per payload, in a datagram
// (native mode; never fragmented, a payload above the limit is refused) or
// on a unidirectional stream of its own.

#include "transport/tuic/common/association.h"
#include "transport/tuic/common/client.h"

namespace zentra::transport::tuic::v4 {

/// Sends `payload` on association `assoc`.
Task<Result<void>> SendPacket(quic::Connection& conn, std::uint32_t assoc, UdpRelayMode mode, std::size_t max_packet,
                              std::span<const std::byte> payload, const Address& addr);

/// The client's packet connection of association `assoc` over `input`.
net::packet::EnhancePacketConnPtr NewPacketConn(std::uint32_t assoc, AssociationOptions o, UdpRelayMode mode,
                                                std::size_t max_packet);

}  // namespace zentra::transport::tuic::v4
