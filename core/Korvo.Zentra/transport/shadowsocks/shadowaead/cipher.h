#pragma once
// The AEAD form of Shadowsocks: ciphers bound to a pre-shared key that give a
// fresh AEAD per salt (HKDF-SHA1 "ss-subkey"), on OpenSSL and libsodium.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/errors/error.h"

namespace zentra::transport::shadowsocks::shadowaead {

using Bytes = std::vector<std::uint8_t>;

/// An authentication failure while opening.
inline const Error ErrOpen{"cipher: message authentication failed"};

/// "key size error: need <n> bytes".
Error KeySizeError(std::size_t need);
/// The AES primitive's refusal of a key length.
Error AESKeySizeError(std::size_t got);

/// An authenticated cipher under one subkey. Sealing and opening may work in
/// place (`out` starting where the input starts).
class AEAD {
 public:
  virtual ~AEAD() = default;
  virtual std::size_t NonceSize() const = 0;
  std::size_t Overhead() const { return kTagSize; }
  /// Seals `plain` into `out` (`plain.size() + Overhead()` bytes).
  virtual Result<void> Seal(std::uint8_t* out, std::span<const std::uint8_t> nonce,
                            std::span<const std::uint8_t> plain) = 0;
  /// Seals the pieces' bytes, one after another, as one message into `out`
  /// (their total size plus `Overhead()` bytes, not overlapping the pieces).
  /// The default gathers them into `out` and seals there in place.
  virtual Result<void> SealGather(std::uint8_t* out, std::span<const std::uint8_t> nonce,
                                  std::span<const std::span<const std::uint8_t>> pieces);
  /// Opens `sealed` into `out` (`sealed.size() - Overhead()` bytes); fails
  /// with `ErrOpen` when the tag does not match.
  virtual Result<void> Open(std::uint8_t* out, std::span<const std::uint8_t> nonce,
                            std::span<const std::uint8_t> sealed) = 0;

  static constexpr std::size_t kTagSize = 16;
};
using AEADPtr = std::unique_ptr<AEAD>;

/// An AEAD cipher bound to its pre-shared key; immutable, shared by every
/// connection of a proxy.
class Cipher {
 public:
  virtual ~Cipher() = default;
  /// The AEAD of the receiving direction that `salt` starts.
  virtual Result<AEADPtr> Decrypter(std::span<const std::uint8_t> salt) const = 0;
  /// The AEAD of the sending direction that `salt` starts.
  virtual Result<AEADPtr> Encrypter(std::span<const std::uint8_t> salt) const = 0;
  virtual std::size_t KeySize() const = 0;
  virtual std::size_t SaltSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

/// AES-GCM under keys of 16, 24 or 32 bytes.
Result<CipherPtr> AESGCM(std::span<const std::uint8_t> psk);
/// AES-CCM with a 12-byte nonce and a 16-byte tag, keys of 16, 24 or 32 bytes.
Result<CipherPtr> AESCCM(std::span<const std::uint8_t> psk);
/// ChaCha20-Poly1305 (RFC 8439), 32-byte keys.
Result<CipherPtr> Chacha20Poly1305(std::span<const std::uint8_t> psk);
/// XChaCha20-Poly1305 (24-byte nonce), 32-byte keys.
Result<CipherPtr> XChacha20Poly1305(std::span<const std::uint8_t> psk);
/// ChaCha8-Poly1305 (the RFC 8439 construction with 8 rounds), 32-byte keys.
Result<CipherPtr> Chacha8Poly1305(std::span<const std::uint8_t> psk);
/// The registry's XChaCha8 entry: the same AEAD as `XChacha20Poly1305`.
Result<CipherPtr> XChacha8Poly1305(std::span<const std::uint8_t> psk);
/// XChaCha-Poly1305 with `rounds` ChaCha rounds (8 for the method name
/// "xchacha8-ietf-poly1305"), 32-byte keys.
Result<CipherPtr> XChachaPoly1305Rounds(std::span<const std::uint8_t> psk, int rounds);

/// AES-GCM-SIV (RFC 8452, 12-byte nonce), keys of 16 or 32 bytes.
Result<CipherPtr> AESGCMSIV(std::span<const std::uint8_t> psk);
/// AEGIS-128L (16-byte key and nonce) and AEGIS-256 (32-byte key and nonce).
Result<CipherPtr> AEGIS128L(std::span<const std::uint8_t> psk);
Result<CipherPtr> AEGIS256(std::span<const std::uint8_t> psk);
/// Ascon-128 and Ascon-128a (16-byte nonce), 16-byte keys.
Result<CipherPtr> Ascon128(std::span<const std::uint8_t> psk);
Result<CipherPtr> Ascon128a(std::span<const std::uint8_t> psk);
/// LEA-GCM (12-byte nonce), keys of 16, 24 or 32 bytes.
Result<CipherPtr> LEAGCM(std::span<const std::uint8_t> psk);
/// Rabbit with Poly1305 in the RFC 8439 layout (8-byte nonce), 16-byte keys.
Result<CipherPtr> Rabbit128Poly1305(std::span<const std::uint8_t> psk);
/// AEZ with 16 bytes of expansion (16-byte nonce), 48-byte keys.
Result<CipherPtr> AEZ384(std::span<const std::uint8_t> psk);
/// Deoxys-II-256-128 (15-byte nonce), 32-byte keys.
Result<CipherPtr> DeoxysII256(std::span<const std::uint8_t> psk);

/// The AEADs under a given sub-key, for ciphers that derive their sub-keys
/// their own way: AES-GCM (16, 24 or 32 bytes) and ChaCha20-Poly1305 (32).
Result<AEADPtr> AESGCMWithKey(std::span<const std::uint8_t> key);
Result<AEADPtr> Chacha20Poly1305WithKey(std::span<const std::uint8_t> key);
/// AES-CCM (12-byte nonce, 16-byte tag) and ChaCha8-Poly1305 under a given
/// sub-key.
Result<AEADPtr> AESCCMWithKey(std::span<const std::uint8_t> key);
Result<AEADPtr> Chacha8Poly1305WithKey(std::span<const std::uint8_t> key);

/// HKDF (RFC 5869) with SHA-1: `size` bytes from `secret`, `salt` and `info`.
Bytes HKDFSHA1(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
               std::span<const std::uint8_t> info, std::size_t size);

/// Adds one to a little-endian counter.
void Increment(std::span<std::uint8_t> nonce);


}  // namespace zentra::transport::shadowsocks::shadowaead
