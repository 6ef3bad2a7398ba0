#pragma once
// Packet-addr: UDP datagrams that carry their own address inside one proxied
// UDP conversation to the marker host. Every datagram starts with
//   type (1: 0x01 IPv4, 0x02 IPv6) ‖ address ‖ port (BE16) ‖ payload
// in both directions; there are no domain names (the client resolves first).

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/net/contract/conn.h"

namespace zentra::transport::packetaddr {

namespace net = common::net;
using net::Task;

/// The destination of the outer UDP request.
inline constexpr std::string_view kMarkerHost = "sp.packet-addr.v2fly.arpa";
inline constexpr std::uint16_t kMarkerPort = 443;

inline const Error ErrDomainAddress{"packet-addr: domain address is not supported"};
inline const Error ErrBadPrefix{"packet-addr: bad address prefix"};
inline const Error ErrPacketTooLarge{"packet-addr: packet too large"};

/// `payload` with the prefix of `to` (an IP address); a name, or a result
/// longer than 65535 bytes, is refused.
Result<std::vector<std::byte>> Encode(const net::Addr& to, std::span<const std::byte> payload);
struct Decoded {
  net::Addr addr;
  std::span<const std::byte> payload;
};
Result<Decoded> Decode(std::span<const std::byte> datagram);

/// `inner` (a packet connection to the marker) with every datagram carrying
/// its own address. `marker` is where the inner datagrams go.
net::PacketConnPtr NewConn(net::PacketConnPtr inner, net::Addr marker);

/// The server half: datagrams from the client side arrive on `front` (each
/// with its prefix) and go out through `out` to their addresses; replies come
/// back to the client prefixed with their sources. Datagrams without a valid
/// prefix are dropped. Ends when either side fails.
Task<void> Serve(std::shared_ptr<net::PacketConn> front, std::shared_ptr<net::PacketConn> out);

}  // namespace zentra::transport::packetaddr
