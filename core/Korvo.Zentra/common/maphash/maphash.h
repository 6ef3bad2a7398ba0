#pragma once
// Seeded hashing for hash tables and for spreading work: values differ from
// seed to seed, so a table that draws its own seed resists crafted keys.

#include <cstdint>
#include <string_view>

#include "common/netip/addr.h"

namespace zentra::common::maphash {

/// A random seed, never zero.
std::uint64_t MakeSeed();

/// The seeded hash of a byte string.
std::uint64_t Bytes(std::uint64_t seed, const void* data, std::size_t len);

inline std::uint64_t Comparable(std::uint64_t seed, std::string_view key) {
  return Bytes(seed, key.data(), key.size());
}
inline std::uint64_t Comparable(std::uint64_t seed, std::uint16_t key) { return Bytes(seed, &key, sizeof key); }
inline std::uint64_t Comparable(std::uint64_t seed, std::uint32_t key) { return Bytes(seed, &key, sizeof key); }
std::uint64_t Comparable(std::uint64_t seed, const netip::AddrPort& key);

}  // namespace zentra::common::maphash
