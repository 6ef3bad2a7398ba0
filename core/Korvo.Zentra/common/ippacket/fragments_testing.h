/*
 * Supplies tests with addresses, payload bytes and hand-cut IP fragments. Cut4 and Cut6 copy the
 * fixed header of a whole packet, append a range of what follows it, and patch the fields that
 * mark a piece. Neither checks its arguments: the range must lie inside the packet, and `off` must
 * be a multiple of 8 because the header stores it in 8-byte blocks.
 */
#pragma once
// Test helpers: IP packets cut into fragments as a router would cut them.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/ippacket/packet.h"

namespace zentra::common::ippacket::testing {

using Bytes = std::vector<std::byte>;

// The text must be a valid address and port, as the parse result is dereferenced directly.
inline AddrPort FragAP(const char* text) { return *netip::ParseAddrPort(text); }

inline Bytes Payload(std::size_t n) {
  Bytes b(n);
  // Steps of 7 visit all 256 byte values before repeating (3, 10, 17, ...), so a piece joined at
  // the wrong place shows unless it is off by a multiple of 256.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::byte>(i * 7 + 3);
  return b;
}

// A piece of a whole IPv4 packet as a router would cut it.
inline Bytes Cut4(const Bytes& whole, std::size_t off, std::size_t len, bool more, std::uint16_t id = 0x1234) {
  Bytes f(whole.begin(), whole.begin() + 20);
  f.insert(f.end(), whole.begin() + 20 + static_cast<std::ptrdiff_t>(off),
           whole.begin() + 20 + static_cast<std::ptrdiff_t>(off + len));
  const std::size_t total = f.size();
  f[2] = static_cast<std::byte>(total >> 8);
  f[3] = static_cast<std::byte>(total);
  f[4] = static_cast<std::byte>(id >> 8);
  f[5] = static_cast<std::byte>(id);
  // Replacing the whole field also clears a copied don't-fragment bit. Offset 1480 with more to
  // follow gives 0x2000 | 185 = 0x20b9.
  const std::uint16_t field = static_cast<std::uint16_t>((more ? 0x2000 : 0) | (off / 8));
  f[6] = static_cast<std::byte>(field >> 8);
  f[7] = static_cast<std::byte>(field);
  f[10] = f[11] = std::byte{0};
  const std::uint16_t c = Finish(Sum(std::span(f).first(20)));
  f[10] = static_cast<std::byte>(c >> 8);
  f[11] = static_cast<std::byte>(c);
  return f;
}

// The same for IPv6: a fragment header after the fixed header.
inline Bytes Cut6(const Bytes& whole, std::size_t off, std::size_t len, bool more, std::uint32_t id = 0xabcdef01) {
  Bytes f(whole.begin(), whole.begin() + 40);
  // Read before 44 overwrites it: the fragment header has to name the protocol that the fixed
  // header named.
  const std::uint8_t next = std::to_integer<std::uint8_t>(f[6]);
  f[6] = std::byte{44};
  const std::uint16_t field = static_cast<std::uint16_t>(((off / 8) << 3) | (more ? 1 : 0));
  const std::byte fh[8] = {std::byte{next},
                           std::byte{0},
                           static_cast<std::byte>(field >> 8),
                           static_cast<std::byte>(field),
                           static_cast<std::byte>(id >> 24),
                           static_cast<std::byte>(id >> 16),
                           static_cast<std::byte>(id >> 8),
                           static_cast<std::byte>(id)};
  f.insert(f.end(), std::begin(fh), std::end(fh));
  f.insert(f.end(), whole.begin() + 40 + static_cast<std::ptrdiff_t>(off),
           whole.begin() + 40 + static_cast<std::ptrdiff_t>(off + len));
  const std::size_t plen = f.size() - 40;
  f[4] = static_cast<std::byte>(plen >> 8);
  f[5] = static_cast<std::byte>(plen);
  return f;
}

}  // namespace zentra::common::ippacket::testing
