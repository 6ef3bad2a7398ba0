#pragma once
// The cipher suites of our own TLS core, their AEADs, and the hashing the
// handshake needs: HKDF with TLS 1.3's labels, the TLS 1.2 PRF, and the
// running transcript hash.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "common/errors/error.h"

namespace zentra::component::tls::core {

/// One suite: TLS 1.3 (AEAD and hash) or TLS 1.2 ECDHE with an AEAD.
struct Suite {
  std::uint16_t id;
  const char* name;      // the standard name
  bool tls13;
  bool ecdsa;            // TLS 1.2: the server key is ECDSA (else RSA)
  const EVP_MD* (*md)();
  const EVP_CIPHER* (*cipher)();
  std::size_t key_len;
  std::size_t iv_len;        // the nonce's fixed part (TLS 1.2 GCM: 4)
  bool explicit_nonce;       // TLS 1.2 GCM carries 8 nonce bytes per record
};

/// The suite with code point `id`, or null when we do not implement it.
const Suite* FindSuite(std::uint16_t id);
/// The standard name of a suite code point, or its hexadecimal form.
std::string SuiteName(std::uint16_t id);

/// A keyed AEAD for one direction of a record layer.
class Aead {
 public:
  Aead(const Suite& suite, std::string_view key, std::string_view iv);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  /// Encrypts `plain` with nonce `nonce` and `aad`; ciphertext then tag.
  std::string Seal(std::string_view nonce, std::string_view aad, std::string_view plain);
  /// Decrypts and checks; false on a bad tag.
  bool Open(std::string_view nonce, std::string_view aad, std::string_view sealed, std::string& plain);
  /// The per-record nonce: the IV with the sequence number mixed in (TLS 1.3
  /// and ChaCha20-Poly1305), or the fixed part then `explicit_part` (GCM in
  /// TLS 1.2).
  std::string Nonce(std::uint64_t seq, std::string_view explicit_part = {}) const;
  const Suite& suite() const { return suite_; }
  static constexpr std::size_t kTagLen = 16;

 private:
  const Suite& suite_;
  std::string key_;
  std::string iv_;
  EVP_CIPHER_CTX* ctx_;
  int mode_ = -1;  // 1 sealing, 0 opening, -1 not keyed yet
};

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data);
std::string HkdfExtract(const EVP_MD* md, std::string_view salt, std::string_view ikm);
std::string HkdfExpand(const EVP_MD* md, std::string_view prk, std::string_view info, std::size_t len);
/// HKDF-Expand-Label with the "tls13 " prefix.
std::string ExpandLabel(const EVP_MD* md, std::string_view secret, std::string_view label, std::string_view context,
                        std::size_t len);
/// The TLS 1.2 PRF (P_hash with the suite's hash).
std::string Prf12(const EVP_MD* md, std::string_view secret, std::string_view label, std::string_view seed,
                  std::size_t len);
std::string Hash(const EVP_MD* md, std::string_view data);

/// The running hash of the handshake messages. Bytes arriving before the
/// hash is chosen are kept and hashed once it is.
class Transcript {
 public:
  Transcript() = default;
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;
  void SetHash(const EVP_MD* md);
  void Add(std::string_view msg);
  /// The hash of everything so far.
  std::string Sum() const;
  /// Forgets everything added (before the hash is chosen).
  void Reset() { pending_.clear(); }
  /// Replaces what was hashed by a synthetic message_hash message (HelloRetryRequest).
  void ReplaceWithMessageHash();
  const EVP_MD* md() const { return md_; }
  /// Everything added so far (kept only before `SetHash`, and for TLS 1.2's
  /// extended master secret the caller hashes itself).
  const std::string& Pending() const { return pending_; }

 private:
  const EVP_MD* md_ = nullptr;
  EVP_MD_CTX* ctx_ = nullptr;
  std::string pending_;
};

}  // namespace zentra::component::tls::core
