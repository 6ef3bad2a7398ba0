/*
 * Computes seeded 64-bit hashes of byte strings and of addresses with ports. Bytes folds the input
 * into the seed in 16-byte blocks and mixes in the tail and length; Comparable packs an address
 * into a fixed buffer and hashes that. Words are read in the machine's byte order, so values can
 * differ between platforms.
 */
#include "common/maphash/maphash.h"

#include <cstring>
#include <random>

namespace zentra::common::maphash {

namespace {

constexpr std::uint64_t kP0 = 0xa0761d6478bd642full;
constexpr std::uint64_t kP1 = 0xe7037ed1a0b428dbull;
constexpr std::uint64_t kP2 = 0x8ebc6af09c88c6e3ull;

// Folds the 128-bit product by XOR of its halves, so high bits count too: 2^63 * 4 = 2^65 gives 2
// ^ 0 = 2.
std::uint64_t Mix(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

std::uint64_t Read8(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::uint64_t Read4(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

std::uint64_t MakeSeed() {
  // One generator per thread, so drawing a seed needs no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t s;
  do s = rng();
  while (s == 0);
  return s;
}

// A multiply-mix hash over 16-byte blocks, finished with the length.
std::uint64_t Bytes(std::uint64_t seed, const void* data, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  seed ^= Mix(seed ^ kP0, kP1);
  std::uint64_t a = 0, b = 0;
  if (len <= 16) {
    if (len >= 4) {
      // q is 0 for lengths 4 to 7, 4 for 8 to 15 and 8 for 16. The four reads may overlap but
      // together cover every byte.
      std::size_t q = (len >> 3) << 2;
      a = (Read4(p) << 32) | Read4(p + q);
      b = (Read4(p + len - 4) << 32) | Read4(p + len - 4 - q);
    } else if (len > 0) {
      a = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[len >> 1]} << 8) | p[len - 1];
    }
  } else {
    std::size_t i = len;
    const std::uint8_t* q = p;
    // Stops with 1 to 16 bytes left. The tail is then read back from the end: for length 20, bytes
    // 4 to 19.
    while (i > 16) {
      seed = Mix(Read8(q) ^ kP1, Read8(q + 8) ^ seed);
      q += 16;
      i -= 16;
    }
    a = Read8(p + len - 16);
    b = Read8(p + len - 8);
  }
  return Mix(kP2 ^ len, Mix(a ^ kP1, b ^ seed));
}

std::uint64_t Comparable(std::uint64_t seed, const netip::AddrPort& key) {
  std::uint8_t buf[19];
  auto b16 = key.Addr().As16();
  std::memcpy(buf, b16.data(), 16);
  // Tells an IPv4 address from its IPv4-mapped IPv6 form, whose 16 bytes are equal.
  buf[16] = static_cast<std::uint8_t>(key.Addr().BitLen());
  buf[17] = static_cast<std::uint8_t>(key.Port() >> 8);
  buf[18] = static_cast<std::uint8_t>(key.Port());
  std::uint64_t h = Bytes(seed, buf, sizeof buf);
  if (const auto& z = key.Addr().Zone(); !z.empty()) h = Bytes(h, z.data(), z.size());
  return h;
}

}  // namespace zentra::common::maphash
