#pragma once
// UDP over TCP, versions 1 and 2: datagrams carried over one stream that was
// opened through a proxy protocol to a marker host. Version 1 puts an
// address (its own type bytes: 0 IPv4, 1 IPv6, 2 domain), a port and a
// length before every payload; version 2 starts with a request (is-connect
// and a destination) after which a connect stream carries bare
// length-prefixed payloads and the other form carries version 1 packets.
// Both halves: the client (the ss adapter's udp-over-tcp) and the server
// (the inbound bridge's marker lines).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/net/contract/conn.h"
#include "common/net/packet/packet.h"

namespace zentra::transport::uot {

namespace net = common::net;

inline constexpr std::string_view kMagicV1 = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kMagicV2 = "sp.v2.udp-over-tcp.arpa";
/// Largest payload of one packet.
inline constexpr std::size_t kMaxPayload = 65535;

inline const Error ErrPacketTooLarge{"udp over tcp: packet too large"};
inline const Error ErrBadAddressType{"udp over tcp: bad address type"};
inline const Error ErrBadAddress{"udp over tcp: bad address"};

/// The version 2 request.
struct Request {
  bool is_connect = false;
  net::Addr destination;
  friend bool operator==(const Request&, const Request&) = default;
};

/// The address form of this encapsulation for `a` (an IP literal or a
/// domain of at most 255 bytes, and a port).
Result<std::vector<std::uint8_t>> EncodeAddr(const net::Addr& a);
std::vector<std::uint8_t> EncodeRequest(const Request& r);
/// One version-1 packet (address, port, length, payload).
Result<std::vector<std::uint8_t>> EncodePacket(std::span<const std::byte> payload, const net::Addr& addr);

/// Reads an address of this form from `c` (every read bounded by the form).
net::Task<Result<net::Addr>> ReadAddr(net::Conn& c);
/// Reads the version 2 request.
net::Task<Result<Request>> ReadRequest(net::Conn& c);

/// The client half over `stream`: version 1 sends every datagram with its
/// destination; version 2 sends the request (not connect, `destination`)
/// in the same write as the first datagram.
net::packet::EnhancePacketConnPtr NewClientConn(net::ConnPtr stream, int version, net::Addr destination);
/// The server half: without a request (version 1) or after `request` was
/// read. Reads give each datagram's destination; writes take the reply's
/// source.
net::packet::EnhancePacketConnPtr NewServerConn(net::ConnPtr stream, const Request* request);

}  // namespace zentra::transport::uot
