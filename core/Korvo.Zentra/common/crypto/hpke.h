#pragma once
// HPKE (RFC 9180) in base mode with DHKEM(X25519, HKDF-SHA256), the
// HKDF-SHA256/384/512 KDFs and the AES-128-GCM, AES-256-GCM and
// ChaCha20-Poly1305 AEADs: what Encrypted Client Hello seals its inner
// hello with.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace zentra::common::crypto {

inline constexpr std::uint16_t kHpkeKemX25519Sha256 = 0x0020;
inline constexpr std::uint16_t kHpkeKdfSha256 = 0x0001;
inline constexpr std::uint16_t kHpkeKdfSha384 = 0x0002;
inline constexpr std::uint16_t kHpkeKdfSha512 = 0x0003;
inline constexpr std::uint16_t kHpkeAes128Gcm = 0x0001;
inline constexpr std::uint16_t kHpkeAes256Gcm = 0x0002;
inline constexpr std::uint16_t kHpkeChaCha20Poly1305 = 0x0003;

/// Whether the KDF and AEAD pair is one we run.
bool HpkeSuiteSupported(std::uint16_t kdf, std::uint16_t aead);

struct HpkeKeyPair {
  std::string private_key;  // 32 bytes
  std::string public_key;   // 32 bytes
};
/// The DHKEM key pair of input keying material `ikm` (DeriveKeyPair).
HpkeKeyPair HpkeDeriveKeyPair(std::string_view ikm);
HpkeKeyPair HpkeGenerateKeyPair();
/// The X25519 public key of a private key.
Result<std::string> HpkePublicKey(std::string_view private_key);

/// One HPKE context: sealing (sender) or opening (recipient), nonces by
/// sequence number.
class HpkeContext {
 public:
  /// Sender side towards `public_key`; `ephemeral` (a private key) fixes the
  /// encapsulation for known-answer tests, empty draws one.
  static Result<HpkeContext> SetupBaseS(std::uint16_t kdf, std::uint16_t aead, std::string_view public_key,
                                        std::string_view info, std::string_view ephemeral = {});
  static Result<HpkeContext> SetupBaseR(std::uint16_t kdf, std::uint16_t aead, std::string_view enc,
                                        std::string_view private_key, std::string_view info);
  /// The encapsulated key (sender side).
  const std::string& Enc() const { return enc_; }
  std::string Seal(std::string_view aad, std::string_view plain);
  Result<std::string> Open(std::string_view aad, std::string_view sealed);

 private:
  HpkeContext() = default;
  static Result<HpkeContext> KeySchedule(std::uint16_t kdf, std::uint16_t aead, std::string_view shared_secret,
                                         std::string_view info);
  std::string Nonce() const;
  std::uint16_t aead_ = 0;
  std::string enc_;
  std::string key_;
  std::string base_nonce_;
  std::uint64_t seq_ = 0;
};

}  // namespace zentra::common::crypto
