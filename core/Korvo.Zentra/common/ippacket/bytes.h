#pragma once
// Big-endian fields of IP packets, for this package's parsers and builders.

#include <cstddef>
#include <cstdint>

namespace zentra::common::ippacket {

// Extension headers walked before giving up on an IPv6 packet.
inline constexpr int kMaxExtensionHeaders = 8;

inline std::uint16_t Load16(const std::byte* p) {
  return static_cast<std::uint16_t>((std::to_integer<unsigned>(p[0]) << 8) | std::to_integer<unsigned>(p[1]));
}
// The low 16 bits of `v`.
inline void Store16(std::byte* p, std::size_t v) {
  p[0] = static_cast<std::byte>((v >> 8) & 0xff);
  p[1] = static_cast<std::byte>(v & 0xff);
}
inline std::uint8_t U8(const std::byte* p) { return std::to_integer<std::uint8_t>(*p); }

}  // namespace zentra::common::ippacket
