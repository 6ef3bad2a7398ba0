#pragma once
// Small primitives the ShadowsocksR obfuscations and protocols share: keyed
// and plain digests, random bytes, the xorshift128+ generator both ends seed
// alike, and the seam through which randomness and the clock come (a test
// fixes them to compare against known-answer vectors).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zentra::transport::ssr::tools {

using Bytes = std::vector<std::uint8_t>;

Bytes HmacMD5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Bytes HmacSHA1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Bytes MD5Sum(std::span<const std::uint8_t> data);
Bytes SHA1Sum(std::span<const std::uint8_t> data);
/// A keyed digest or a plain one, as a protocol variant keeps them.
using HmacFunc = Bytes (*)(std::span<const std::uint8_t>, std::span<const std::uint8_t>);
using HashFunc = Bytes (*)(std::span<const std::uint8_t>);

/// CRC-32 (IEEE) and Adler-32.
std::uint32_t CRC32(std::span<const std::uint8_t> data);
std::uint32_t Adler32(std::span<const std::uint8_t> data);

/// Where random bytes, random numbers and the time come from.
class Source {
 public:
  virtual ~Source() = default;
  /// Cryptographic random bytes.
  virtual void Fill(std::span<std::uint8_t> out) = 0;
  /// A fast random number.
  virtual std::uint64_t Next() = 0;
  /// Seconds since 1970.
  virtual std::int64_t Now() = 0;
};
/// Replaces the process's source (null: the system's own); tests only.
void SetSourceForTest(Source* s);

/// Fills `out` from the cryptographic source.
void RandBytes(std::span<std::uint8_t> out);
/// Appends `n` cryptographic random bytes; nothing for n <= 0.
void AppendRandBytes(Bytes& b, int n);
/// A uniform integer in [0, n) from the fast source; n > 0.
std::uint64_t RandIntn(std::uint64_t n);
/// Seconds since 1970 from the engine clock.
std::int64_t NowSeconds();

/// RC4 with a key of any length.
class RC4 {
 public:
  explicit RC4(std::span<const std::uint8_t> key);
  /// XORs `b` with the next keystream bytes in place.
  void Apply(std::span<std::uint8_t> b);

 private:
  std::uint8_t s_[256];
  std::uint8_t i_ = 0, j_ = 0;
};

/// xorshift128+, seeded by the protocols.
struct XorShift128Plus {
  std::uint64_t s[2] = {0, 0};
  std::uint64_t Next();
  /// The state from the first 16 bytes (zero-padded when shorter).
  void InitFromBin(std::span<const std::uint8_t> bin);
  /// As InitFromBin with bytes 0-1 replaced by `length` (little-endian), then
  /// four draws discarded.
  void InitFromBinAndLength(std::span<const std::uint8_t> bin, std::size_t length);
};

/// Little-endian and big-endian appenders and readers.
void PutU16LE(Bytes& b, std::uint16_t v);
void PutU32LE(Bytes& b, std::uint32_t v);
void PutU16BE(Bytes& b, std::uint16_t v);
inline std::uint16_t U16LE(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint16_t U16BE(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t U32LE(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace zentra::transport::ssr::tools
