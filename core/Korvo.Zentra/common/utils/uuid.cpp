/*
 * Generates, parses and prints UUIDs. Random bytes come from a per-thread generator that needs no
 * lock; the version 4 and 6 makers fill their bytes first and stamp version and variant last.
 * Mapping tries to parse a text and falls back to hashing it as a name.
 */
#include "common/utils/uuid.h"

#include "common/utils/hex.h"

#include <boost/uuid/name_generator_sha1.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

namespace zentra::common::utils {

namespace {

std::uint64_t FastRand64() {
  // splitmix64 over a per-thread state seeded once from the system.
  thread_local std::uint64_t state = [] {
    std::random_device rd;
    // Two draws fill the upper and lower halves of the state.
    return (std::uint64_t{rd()} << 32) ^ rd();
  }();
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

UUID RandomBytes() {
  UUID u{};
  UnsafeRandRead(std::as_writable_bytes(std::span(u.data, 16)));
  return u;
}

// Overwrites the top four bits of byte 6 and the top two of byte 8, keeping the rest: with version
// 4, 0xAB becomes 0x4B. Call it after those bytes are written.
void SetVersion(UUID& u, int version) {
  u.data[6] = static_cast<std::uint8_t>((u.data[6] & 0x0f) | (version << 4));
  u.data[8] = static_cast<std::uint8_t>((u.data[8] & 0x3f) | 0x80);
}

}  // namespace

std::size_t UnsafeRandRead(std::span<std::byte> buf) {
  std::uint64_t x = FastRand64();
  for (std::size_t off = 0; off < buf.size(); off += 8) {
    x = (x ^ 0xa0761d6478bd642full) * 0xe7037ed1a0b428dbull;
    // The second bound handles a short tail: 13 bytes take 8, then 5.
    for (std::size_t i = 0; i < 8 && off + i < buf.size(); ++i)
      buf[off + i] ^= static_cast<std::byte>(x >> (8 * i));
    // Multiplication carries only upward, so swapping the halves lets the high bits affect the
    // whole next product.
    x = (x >> 32) | (x << 32);
  }
  return buf.size();
}

UUID NewUUIDV4() {
  UUID u = RandomBytes();
  SetVersion(u, 4);
  return u;
}

UUID NewUUIDV6() {
  // 100 ns intervals since 1582-10-15, strictly increasing within the process.
  static std::mutex mu;
  static std::uint64_t last = 0;
  static const std::uint16_t clock_seq = static_cast<std::uint16_t>(FastRand64());
  constexpr std::uint64_t kGregorianOffset = 122192928000000000ull;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t t = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100) +
                    kGregorianOffset;
  {
    std::lock_guard lock(mu);
    // Calls within one tick, or after the clock steps back, continue from the last value: if last
    // is 100 and t is 100, t becomes 101.
    if (t <= last) t = last + 1;
    last = t;
  }
  UUID u = RandomBytes();  // node bytes stay random
  // The top 48 of the 60 time bits go first, highest byte first, and the low 12 follow in bytes 6
  // and 7, so comparing bytes compares times.
  std::uint64_t hi = t >> 12;
  for (int i = 0; i < 6; ++i) u.data[i] = static_cast<std::uint8_t>(hi >> (40 - 8 * i));
  u.data[6] = static_cast<std::uint8_t>((t >> 8) & 0x0f);
  u.data[7] = static_cast<std::uint8_t>(t);
  u.data[8] = static_cast<std::uint8_t>(clock_seq >> 8);
  u.data[9] = static_cast<std::uint8_t>(clock_seq);
  u.data[10] |= 0x01;  // random node: multicast bit set, as for generated nodes
  SetVersion(u, 6);
  return u;
}

UUID NewUUIDV5(const UUID& ns, std::string_view name) {
  boost::uuids::name_generator_sha1 gen(ns);
  return gen(name.data(), name.size());
}

Result<UUID> ParseUUID(std::string_view text) {
  auto invalid = [&] { return Fail(Errorf("uuid: incorrect UUID format in string {}", text)); };
  std::string_view s = text;
  // At most one wrapper is removed, so a braced UUID behind the urn prefix fails the length check.
  if (s.starts_with("urn:uuid:")) s.remove_prefix(9);
  else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
  std::string digits;
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return invalid();
    for (std::size_t i = 0; i < 36; ++i)
      if (i != 8 && i != 13 && i != 18 && i != 23) digits += s[i];
  } else if (s.size() == 32) {
    digits = s;
  } else {
    return invalid();
  }
  UUID u{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = HexDigit(digits[2 * i]), lo = HexDigit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return invalid();
    u.data[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return u;
}

Result<UUID> UUIDMap(std::string_view text) {
  // A parse error is dropped here, as it only means the text is treated as a name.
  if (auto u = ParseUUID(text)) return *u;
  return NewUUIDV5(UUID{}, text);
}

std::string UUIDString(const UUID& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Written into its 36 bytes at once: one is made for every connection.
  std::string out(36, '-');
  char* w = out.data();
  for (std::size_t i = 0; i < 16; ++i) {
    // Steps over a hyphen already in place, at text positions 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++w;
    *w++ = kHex[u.data[i] >> 4];
    *w++ = kHex[u.data[i] & 15];
  }
  return out;
}

}  // namespace zentra::common::utils
