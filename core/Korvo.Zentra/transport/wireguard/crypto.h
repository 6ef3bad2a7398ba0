#pragma once
// The primitives of the WireGuard handshake and transport: BLAKE2s (hash,
// keyed MAC, HMAC and the HKDF-like KDF built on it), X25519,
// ChaCha20-Poly1305 with a 64-bit counter nonce and XChaCha20-Poly1305.
// BLAKE2s, X25519 and ChaCha20-Poly1305 come from OpenSSL, XChaCha20 from
// libsodium.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

namespace zentra::transport::wireguard {

using Key = std::array<std::uint8_t, 32>;
using Hash = std::array<std::uint8_t, 32>;
using Mac = std::array<std::uint8_t, 16>;
using Bytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;

/// Lower-case hexadecimal of `b`.
std::string HexOf(Bytes b);

inline constexpr std::size_t kTagSize = 16;

/// BLAKE2s-256 of the concatenation of `parts`.
Hash Blake2s(std::initializer_list<Bytes> parts);
/// Keyed BLAKE2s with a 16-byte output (mac1, mac2, cookies).
Mac Blake2sMac(Bytes key, std::initializer_list<Bytes> parts);
/// HMAC over BLAKE2s-256.
Hash HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts);
/// The handshake's KDF: the first n outputs of HMAC chaining from `key` over
/// `input` (n is 1 to 3).
void Kdf(Bytes key, Bytes input, std::span<Hash> out);

/// Wipes `b` so that the compiler keeps the stores.
void Wipe(MutBytes b);

/// A private key from random bytes, clamped.
Key NewPrivateKey();
/// Clamps a private key as X25519 does.
void Clamp(Key& k);
/// The public key of `priv`.
Key PublicKey(const Key& priv);
/// X25519(priv, pub); false for a result of all zeros (a low-order point).
bool X25519(const Key& priv, const Key& pub, Key& out);

/// ChaCha20-Poly1305 with the nonce of 4 zero bytes and `counter` in
/// little-endian. `out` holds plain.size() + 16 bytes; in place is allowed.
void AeadSeal(const Key& key, std::uint64_t counter, Bytes plain, Bytes ad, MutBytes out);
/// ChaCha20-Poly1305 with a whole 96-bit nonce.
void AeadSealNonce(const Key& key, std::span<const std::uint8_t, 12> nonce, Bytes plain, Bytes ad, MutBytes out);
/// Opens `sealed` into `out` (sealed.size() - 16 bytes); false when it does
/// not authenticate (then `out` holds nothing of value).
bool AeadOpen(const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad, MutBytes out);
/// XChaCha20-Poly1305 with a 24-byte nonce.
void XAeadSeal(const Key& key, std::span<const std::uint8_t, 24> nonce, Bytes plain, Bytes ad, MutBytes out);
bool XAeadOpen(const Key& key, std::span<const std::uint8_t, 24> nonce, Bytes sealed, Bytes ad, MutBytes out);

/// Fills `out` with random bytes.
void RandomBytes(MutBytes out);

/// A ChaCha20-Poly1305 context kept for one key: the transport path seals and
/// opens many packets under one key without setting it up each time.
class AeadKey {
 public:
  explicit AeadKey(const Key& key);
  ~AeadKey();
  AeadKey(const AeadKey&) = delete;
  AeadKey& operator=(const AeadKey&) = delete;
  void Seal(std::uint64_t counter, Bytes plain, MutBytes out);
  bool Open(std::uint64_t counter, Bytes sealed, MutBytes out);

 private:
  void* enc_;
  void* dec_;
};

}  // namespace zentra::transport::wireguard
