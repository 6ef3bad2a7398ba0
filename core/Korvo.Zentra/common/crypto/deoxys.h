#pragma once
// Deoxys-II-256-128 (version 1.43 of its specification): the nonce-misuse
// resistant mode over the tweakable block cipher Deoxys-BC-384, with a
// 32-byte key, a 15-byte nonce and a 16-byte tag. Its rounds are AES rounds.

#include <array>
#include <cstdint>
#include <span>

namespace zentra::common::crypto {

class DeoxysII {
 public:
  static constexpr std::size_t kKeySize = 32, kNonceSize = 15, kTagSize = 16;
  explicit DeoxysII(std::span<const std::uint8_t> key);
  ~DeoxysII();
  /// Seals `plain` into `out` (ciphertext, then the tag; may be in place).
  void Seal(std::uint8_t* out, std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> plain) const;
  /// Opens `sealed` into `out`; false when the tag does not match.
  bool Open(std::uint8_t* out, std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> sealed) const;

 private:
  using Block = std::array<std::uint8_t, 16>;
  Block Encrypt(const Block& tweak, const Block& in) const;
  Block Tag(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> plain) const;
  void Ctr(const Block& tag, std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> in,
           std::uint8_t* out) const;
  // The key's part of every round's subtweakey (TK2 ^ TK3 ^ RC), 17 rounds.
  std::array<Block, 17> key_part_{};
};

}  // namespace zentra::common::crypto
