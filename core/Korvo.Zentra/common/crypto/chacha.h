#pragma once
// ChaCha with a chosen round count (8, 12 or 20) in the IETF layout (32-byte
// key, 12-byte nonce, 32-bit block counter), HChaCha, and the AEAD of
// RFC 8439 built on it: ChaCha8-Poly1305 is that construction with 8 rounds.
// The X forms take a 24-byte nonce: HChaCha20 of the key and the first 16
// nonce bytes gives the subkey, the last 8 bytes the nonce (behind 4 zeros).
// The libraries of this platform offer 20 rounds only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zentra::common::crypto {

inline constexpr std::size_t kChachaKeySize = 32;
inline constexpr std::size_t kChachaNonceSize = 12;
inline constexpr std::size_t kXChachaNonceSize = 24;
inline constexpr std::size_t kPoly1305TagSize = 16;

/// XORs the key stream of ChaCha`rounds` from block `counter` on into `out`
/// (`out` may be `in`).
void ChachaXor(int rounds, std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
               std::uint32_t counter, std::span<const std::uint8_t> in, std::uint8_t* out);

/// One 64-byte block of ChaCha`rounds`.
std::array<std::uint8_t, 64> ChachaBlock(int rounds, std::span<const std::uint8_t, 32> key,
                                         std::span<const std::uint8_t, 12> nonce, std::uint32_t counter);

/// HChaCha`rounds`: a 32-byte subkey from a key and 16 nonce bytes.
std::array<std::uint8_t, 32> HChacha(int rounds, std::span<const std::uint8_t, 32> key,
                                     std::span<const std::uint8_t, 16> nonce);

/// The Poly1305 tag of RFC 8439's AEAD layout under the one-time key `otk`:
/// `aad` and `cipher`, each padded with zeros to 16 bytes, then both lengths.
void Rfc8439Tag(const std::uint8_t otk[32], std::span<const std::uint8_t> aad, std::span<const std::uint8_t> cipher,
                std::uint8_t tag[16]);

/// The RFC 8439 AEAD over ChaCha`rounds`, keyed once.
class ChachaPoly1305 {
 public:
  ChachaPoly1305(int rounds, std::span<const std::uint8_t, 32> key);
  ~ChachaPoly1305();
  /// Seals `plain` into `out` (`plain.size() + 16` bytes; `out` may be the
  /// plaintext's own storage).
  void Seal(std::uint8_t* out, std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> plain) const;
  /// Opens `sealed` into `out`; false (and `out` untouched) when the tag
  /// does not match.
  bool Open(std::uint8_t* out, std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> sealed) const;

 private:
  void Tag(std::uint8_t tag[16], std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
           std::span<const std::uint8_t> cipher) const;
  int rounds_;
  std::array<std::uint8_t, 32> key_;
};

/// The same AEAD with a 24-byte nonce.
class XChachaPoly1305 {
 public:
  XChachaPoly1305(int rounds, std::span<const std::uint8_t, 32> key);
  ~XChachaPoly1305();
  void Seal(std::uint8_t* out, std::span<const std::uint8_t, 24> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> plain) const;
  bool Open(std::uint8_t* out, std::span<const std::uint8_t, 24> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> sealed) const;

 private:
  int rounds_;
  std::array<std::uint8_t, 32> key_;
};

}  // namespace zentra::common::crypto
