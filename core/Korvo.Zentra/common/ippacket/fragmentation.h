#pragma once
// Cutting an IP packet into fragments for a link of a given MTU, as a
// sending host does: IPv4 pieces share the identification, carry the
// more-fragments flag and offsets in 8-byte blocks, and lose don't-fragment;
// IPv6 pieces carry a fragment extension header after the headers every
// piece repeats (hop-by-hop, routing and the destination options before a
// routing header).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace zentra::common::ippacket {

/// The largest UDP payload of one datagram: IPv4's 16-bit total length less
/// its header and the UDP header; IPv6's payload length less the UDP header.
inline constexpr std::size_t kMaxUDPPayload4 = 65535 - 20 - 8;
inline constexpr std::size_t kMaxUDPPayload6 = 65535 - 8;

/// Hands `pkt` (a whole IPv4 or IPv6 packet) to `emit`: as it is when it
/// fits `mtu`, else as fragments of at most `mtu` bytes, in order, each
/// under identification `id` (its low 16 bits for IPv4). Every piece is
/// written into `scratch` and handed over before the next is written.
/// False, with nothing emitted, when the packet does not parse or `mtu`
/// leaves no room for 8 bytes of payload next to the headers a piece repeats.
bool EmitFragmented(std::span<const std::byte> pkt, std::size_t mtu, std::uint32_t id, std::vector<std::byte>& scratch,
                    const std::function<void(std::span<const std::byte>)>& emit);

}  // namespace zentra::common::ippacket
