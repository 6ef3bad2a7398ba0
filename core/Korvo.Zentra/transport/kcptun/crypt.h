#pragma once
// The packet cipher layer of the KCP carrier. A packet with a cipher is
// nonce (16 random bytes) ‖ CRC-32 of what follows (LE) ‖ payload, and the
// whole of it is enciphered: block ciphers in CFB mode (the block size's
// share of a fixed IV), Salsa20 with the packet's first 8 bytes (left clear)
// as nonce, a fixed XOR table, or nothing at all ("none" keeps the framing).
// "null" has no layer: packets go out as they are.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/errors/error.h"

namespace zentra::transport::kcptun {

inline constexpr std::size_t kNonceSize = 16;
inline constexpr std::size_t kCrcSize = 4;
inline constexpr std::size_t kCryptHeaderSize = kNonceSize + kCrcSize;

/// One packet cipher. Not shared between threads: each session clones its own.
class Crypt {
 public:
  virtual ~Crypt() = default;
  virtual void Encrypt(std::span<std::byte> packet) = 0;
  virtual void Decrypt(std::span<std::byte> packet) = 0;
  virtual std::unique_ptr<Crypt> Clone() const = 0;
};
using CryptPtr = std::unique_ptr<Crypt>;

/// Whether `name` is one of the cipher names (beside "null").
bool KnownCrypt(std::string_view name);
/// The cipher `name` keyed from the 32 derived bytes: null for "null", AES
/// with all 32 bytes for a name of no cipher; an error when OpenSSL cannot
/// give the cipher.
Result<CryptPtr> NewCrypt(std::string_view name, const std::array<std::uint8_t, 32>& pass);

/// Seals a packet whose first `kCryptHeaderSize` bytes are free: random
/// nonce, checksum, then `crypt`.
void SealPacket(Crypt& crypt, std::span<std::byte> packet);
/// Opens a sealed packet in place; the payload after the header, or an empty
/// view when it is too short or its checksum is wrong.
std::span<std::byte> OpenPacket(Crypt& crypt, std::span<std::byte> packet);

}  // namespace zentra::transport::kcptun
