#pragma once
// TEA, the Tiny Encryption Algorithm: 64-bit blocks, a 128-bit key, words in
// big-endian order. The round count counts half cycles (64 is the full
// cipher of 32 cycles); some peers run it with fewer.

#include <array>
#include <cstdint>
#include <span>

namespace zentra::common::crypto {

class Tea {
 public:
  static constexpr std::size_t kBlockSize = 8;
  static constexpr int kDefaultRounds = 64;
  /// `rounds` must be even and positive.
  explicit Tea(std::span<const std::uint8_t, 16> key, int rounds = kDefaultRounds);
  void EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const;
  void DecryptBlock(const std::uint8_t* in, std::uint8_t* out) const;

 private:
  std::array<std::uint32_t, 4> k_{};
  int rounds_;
};

}  // namespace zentra::common::crypto
