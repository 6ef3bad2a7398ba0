#pragma once
// GHASH of GCM (SP 800-38D) over any 128-bit block cipher's hash key, and the
// GCM mode built on it: what LEA-GCM needs, and POLYVAL's core for
// AES-GCM-SIV. GHASH multiplies by H four bits at a time through a table of
// H's multiples; the bitwise product stays as the reference.

#include <array>
#include <cstdint>
#include <functional>
#include <span>

namespace zentra::common::crypto {

using GhashBlock = std::array<std::uint8_t, 16>;

/// x · y in GCM's field and bit order, bit by bit.
GhashBlock GhashMul(const GhashBlock& x, const GhashBlock& y);

class Ghash {
 public:
  explicit Ghash(const GhashBlock& h);
  /// Absorbs `data` in 16-byte blocks, the last one padded with zeros.
  void Update(std::span<const std::uint8_t> data);
  const GhashBlock& Sum() const { return y_; }

 private:
  void MulH();
  std::uint64_t hi_[16], lo_[16];  // i·H for the 4-bit values i
  GhashBlock y_{};
};

/// GCM with a 12-byte nonce and a 16-byte tag over `encrypt`, a 128-bit block
/// cipher under its key.
class GcmMode {
 public:
  using BlockFn = std::function<void(const std::uint8_t in[16], std::uint8_t out[16])>;
  explicit GcmMode(BlockFn encrypt);
  void Seal(std::uint8_t* out, std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> plain) const;
  bool Open(std::uint8_t* out, std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> sealed) const;

 private:
  GhashBlock Tag(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                 std::span<const std::uint8_t> cipher) const;
  void Ctr(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> in, std::uint8_t* out) const;
  BlockFn encrypt_;
  GhashBlock h_{};
};

}  // namespace zentra::common::crypto
