#pragma once
// IP packets as the TUN stack and the WireGuard stack read and write them: a checked view of the
// headers (IPv4, IPv6 with its extension headers; TCP, UDP, ICMP echo),
// incremental checksum updates for rewriting addresses and ports, and the
// builders of the packets the stack answers with.
//
// A packet whose header lengths do not fit what was read, or that is a
// fragment, has no view; a fragment has a fragment view instead, for the
// reassembly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/netip/addr.h"

namespace zentra::common::ippacket {

using netip::Addr;
using netip::AddrPort;

inline constexpr std::uint8_t kTCP = 6;
inline constexpr std::uint8_t kUDP = 17;
inline constexpr std::uint8_t kICMP = 1;
inline constexpr std::uint8_t kICMPv6 = 58;

// TCP flags.
inline constexpr std::uint8_t kFin = 0x01;
inline constexpr std::uint8_t kSyn = 0x02;
inline constexpr std::uint8_t kRst = 0x04;
inline constexpr std::uint8_t kAck = 0x10;

struct View {
  int version = 0;            ///< 4 or 6
  std::uint8_t proto = 0;     ///< the transport protocol
  std::size_t l4 = 0;         ///< offset of the transport header
  std::size_t size = 0;       ///< the packet's length by its header
  Addr src, dst;
  std::uint16_t sport = 0, dport = 0;  ///< TCP and UDP
  std::uint8_t tcp_flags = 0;
  std::size_t payload = 0;    ///< offset of the transport payload (TCP, UDP, ICMP)
};

/// The view of `pkt`, or none for a packet to drop.
std::optional<View> Parse(std::span<const std::byte> pkt);

/// One fragment as read from its headers.
struct Fragment {
  int version = 0;
  Addr src, dst;
  std::uint32_t id = 0;
  std::uint8_t proto = 0;              ///< the protocol of the whole datagram
  std::size_t offset = 0;              ///< byte offset of `data` in the datagram's payload
  bool more = false;                   ///< more fragments follow
  std::span<const std::byte> head;     ///< the header part kept in the whole datagram
  std::size_t next_header_at = 0;      ///< IPv6: where in `head` the fragment header was named
  std::span<const std::byte> data;     ///< the fragment's piece of the payload
};

/// The fragment view of `pkt`, or none when it is no fragment or malformed.
std::optional<Fragment> ParseFragment(std::span<const std::byte> pkt);

/// The Internet checksum of `data` added to `sum` (not folded, not inverted).
std::uint32_t Sum(std::span<const std::byte> data, std::uint32_t sum = 0);
/// Folds and inverts.
std::uint16_t Finish(std::uint32_t sum);

/// Rewrites source and destination (addresses of the packet's family, and
/// ports) of a parsed TCP or UDP packet in place, updating the checksums
/// incrementally. `v` is updated too.
/// With `partial`, the transport checksum holds only the pseudo-header's sum
/// (left for the kernel to finish): the addresses are folded in uncomplemented
/// and the ports, part of what the kernel sums, need nothing.
void Rewrite(std::span<std::byte> pkt, View& v, const AddrPort& src, const AddrPort& dst, bool partial = false);

/// A UDP datagram from `src` to `dst` (same family) carrying `payload`.
std::vector<std::byte> BuildUDP(const AddrPort& src, const AddrPort& dst, std::span<const std::byte> payload);

/// Room `PutPartialUDPHeaders` needs.
inline constexpr std::size_t kMaxUDPHeaders = 48;
/// Writes at `at` the IP and UDP headers of a datagram from `src` to `dst`
/// (same family) with `payload_len` bytes of payload, the UDP checksum left
/// partial (the pseudo-header's sum, for the kernel to finish); returns their
/// length.
std::size_t PutPartialUDPHeaders(std::byte* at, const AddrPort& src, const AddrPort& dst, std::size_t payload_len);
/// Whether the packet is an echo request (ICMP type 8, ICMPv6 type 128).
bool IsEchoRequest(std::span<const std::byte> pkt, const View& v);
/// Turns an echo request into its reply in place: addresses swapped, type
/// changed, checksums updated.
void MakeEchoReply(std::span<std::byte> pkt, const View& v);
/// An echo reply from `src` to `dst` carrying the ICMP message `icmp` (type,
/// code, checksum, identifier, sequence and data as the peer answered).
std::vector<std::byte> BuildEchoReply(const Addr& src, const Addr& dst, std::span<const std::byte> icmp);

}  // namespace zentra::common::ippacket
