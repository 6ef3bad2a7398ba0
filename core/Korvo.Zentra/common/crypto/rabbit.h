#pragma once
// Rabbit, the stream cipher of RFC 4503 (16-byte key, 8-byte IV), and
// Rabbit-Poly1305: the AEAD construction of RFC 8439 around it, for want of a
// published one. The first 32 key-stream bytes are the Poly1305 key, the rest
// of the first 64 bytes is dropped, and the message is XORed with the key
// stream from byte 64 on, as ChaCha20-Poly1305 starts at block 1.

#include <array>
#include <cstdint>
#include <span>

namespace zentra::common::crypto {

class Rabbit {
 public:
  /// Keyed and, when `iv` is given, set to that IV.
  explicit Rabbit(std::span<const std::uint8_t, 16> key);
  Rabbit(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 8> iv);
  ~Rabbit();
  /// XORs the next key-stream bytes into `in`, giving `out` (may be `in`).
  void Xor(std::span<const std::uint8_t> in, std::uint8_t* out);

 private:
  void Next();
  void Block();
  std::array<std::uint32_t, 8> x_{}, c_{};
  std::uint32_t carry_ = 0;
  std::array<std::uint8_t, 16> ks_{};
  std::size_t used_ = 16;
};

class RabbitPoly1305 {
 public:
  static constexpr std::size_t kKeySize = 16, kNonceSize = 8, kTagSize = 16;
  explicit RabbitPoly1305(std::span<const std::uint8_t> key);
  ~RabbitPoly1305();
  void Seal(std::uint8_t* out, std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> plain) const;
  bool Open(std::uint8_t* out, std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> sealed) const;

 private:
  std::array<std::uint8_t, 16> key_{};
};

}  // namespace zentra::common::crypto
