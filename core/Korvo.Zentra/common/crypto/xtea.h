#pragma once
// XTEA: 64-bit blocks, a 128-bit key, 32 cycles, words in big-endian order.

#include <array>
#include <cstdint>
#include <span>

namespace zentra::common::crypto {

class Xtea {
 public:
  static constexpr std::size_t kBlockSize = 8;
  explicit Xtea(std::span<const std::uint8_t, 16> key);
  void EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const;
  void DecryptBlock(const std::uint8_t* in, std::uint8_t* out) const;

 private:
  // The key word and running sum of each half round, worked out once.
  std::array<std::uint32_t, 64> table_{};
};

}  // namespace zentra::common::crypto
