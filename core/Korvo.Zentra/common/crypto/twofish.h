#pragma once
// Twofish: 128-bit blocks, keys of 16, 24 or 32 bytes, with the key-dependent
// S-boxes worked out once per key.

#include <array>
#include <cstdint>
#include <span>

namespace zentra::common::crypto {

class Twofish {
 public:
  static constexpr std::size_t kBlockSize = 16;
  /// `key` holds 16, 24 or 32 bytes (other sizes are cut or zero-padded to
  /// the next of those).
  explicit Twofish(std::span<const std::uint8_t> key);
  void EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const;
  void DecryptBlock(const std::uint8_t* in, std::uint8_t* out) const;

 private:
  std::uint32_t G(std::uint32_t x) const;
  std::array<std::uint32_t, 40> k_{};
  std::array<std::array<std::uint32_t, 256>, 4> s_{};
};

}  // namespace zentra::common::crypto
