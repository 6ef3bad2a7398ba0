/*
 * Implements the base mode of HPKE (RFC 9180) with X25519 as the key exchange, on top of OpenSSL.
 * The sender combines an ephemeral key with the recipient's public key, and the recipient combines
 * its private key with the received ephemeral public key; both reach the same shared secret.
 * KeySchedule turns that secret and the caller's info into an AEAD key and a base nonce held in an
 * HpkeContext. Seal and Open then derive a nonce per message from a sequence number, so both sides
 * must handle messages in the same order.
 */
#include "common/crypto/hpke.h"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

namespace zentra::common::crypto {

namespace hpke_detail {

// Null marks an unknown identifier; KeySchedule and HpkeSuiteSupported both test for it.
const EVP_MD* KdfMd(std::uint16_t kdf) {
  switch (kdf) {
    case kHpkeKdfSha256: return EVP_sha256();
    case kHpkeKdfSha384: return EVP_sha384();
    case kHpkeKdfSha512: return EVP_sha512();
    default: return nullptr;
  }
}

// All three ciphers use a 12-byte nonce and a 16-byte tag. KeySchedule, Seal and Open have those
// sizes written in, so a cipher with others would need changes there too.
const EVP_CIPHER* AeadCipher(std::uint16_t aead) {
  switch (aead) {
    case kHpkeAes128Gcm: return EVP_aes_128_gcm();
    case kHpkeAes256Gcm: return EVP_aes_256_gcm();
    case kHpkeChaCha20Poly1305: return EVP_chacha20_poly1305();
    default: return nullptr;
  }
}

// Big-endian with leading zeros: I2osp(32, 2) gives 0x00 0x20. Bytes that do not fit in n are cut
// off, and an n above 8, as in Nonce, just adds zeros in front.
std::string I2osp(std::uint64_t v, int n) {
  std::string s(static_cast<std::size_t>(n), '\0');
  for (int i = 0; i < n && i < 8; ++i) s[static_cast<std::size_t>(n - 1 - i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// HKDF through OpenSSL's KDF: extract-only or expand-only.
std::string Hkdf(const EVP_MD* md, bool extract, std::string_view salt_or_prk, std::string_view ikm_or_info,
                 std::size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference, so the fetched algorithm can be released at once.
  EVP_KDF_free(kdf);
  int mode = extract ? EVP_KDF_HKDF_MODE_EXTRACT_ONLY : EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  std::string digest = EVP_MD_get0_name(md);
  // HKDF defines a missing salt as a string of zeros as long as the digest. Both strings must
  // outlive the derive call, because the parameters store pointers and not copies.
  const std::string zero_salt(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
  std::string_view salt = salt_or_prk.empty() && extract ? std::string_view(zero_salt) : salt_or_prk;
  // Room for the mode, the digest, two byte strings and the end marker.
  OSSL_PARAM params[5];
  int i = 0;
  params[i++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0);
  if (extract) {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm_or_info.data()),
                                                    ikm_or_info.size());
    // Extraction always yields one digest, so the length passed in is ignored; LabeledExtract
    // passes 0.
    len = static_cast<std::size_t>(EVP_MD_get_size(md));
  } else {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(salt_or_prk.data()),
                                                    salt_or_prk.size());
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(ikm_or_info.data()),
                                                    ikm_or_info.size());
  }
  params[i] = OSSL_PARAM_construct_end();
  std::string out(len, '\0');
  EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), len, params);
  EVP_KDF_CTX_free(ctx);
  return out;
}

// The version, suite and label in front of the input separate the derivations, so the same secret
// gives unrelated results for different purposes or suites.
std::string LabeledExtract(const EVP_MD* md, std::string_view suite_id, std::string_view salt, std::string_view label,
                           std::string_view ikm) {
  const std::string labeled = "HPKE-v1" + std::string(suite_id) + std::string(label) + std::string(ikm);
  return Hkdf(md, true, salt, labeled, 0);
}

// The output length is part of the hashed input, so asking for a different length gives different
// bytes and not just a longer or shorter run of the same ones.
std::string LabeledExpand(const EVP_MD* md, std::string_view suite_id, std::string_view prk, std::string_view label,
                          std::string_view info, std::size_t len) {
  const std::string labeled = I2osp(len, 2) + "HPKE-v1" + std::string(suite_id) + std::string(label) + std::string(info);
  return Hkdf(md, false, prk, labeled, len);
}

// The prefix "KEM" keeps derivations inside the key exchange apart from those in KeySchedule,
// whose suite identifier starts with "HPKE" and also names the KDF and AEAD.
const std::string& KemSuiteId() {
  static const std::string id = "KEM" + I2osp(kHpkeKemX25519Sha256, 2);
  return id;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Takes raw 32-byte keys; OpenSSL returns null for another length, which becomes an error here.
Result<std::string> X25519(std::string_view private_key, std::string_view public_key) {
  PkeyPtr sk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(private_key.data()), private_key.size()),
             EVP_PKEY_free);
  PkeyPtr pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()),
             EVP_PKEY_free);
  if (!sk || !pk) return Fail(Error("hpke: invalid X25519 key"));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(sk.get(), nullptr);
  std::string out(32, '\0');
  std::size_t len = 32;
  const bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pk.get()) == 1 &&
                  EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  // An all-zero result comes from a peer key of low order and would not depend on the private key,
  // so it counts as a failure.
  if (!ok || out == std::string(32, '\0')) return Fail(Error("hpke: key exchange failed"));
  return out;
}

// Uses SHA-256 whatever KDF the caller chose, since the hash here belongs to the key exchange. The
// context holds both public keys and so ties the secret to this pair.
std::string ExtractAndExpand(std::string_view dh, std::string_view kem_context) {
  const std::string prk = LabeledExtract(EVP_sha256(), KemSuiteId(), "", "eae_prk", dh);
  return LabeledExpand(EVP_sha256(), KemSuiteId(), prk, "shared_secret", kem_context, 32);
}

}  // namespace hpke_detail

using namespace hpke_detail;

bool HpkeSuiteSupported(std::uint16_t kdf, std::uint16_t aead) { return KdfMd(kdf) != nullptr && AeadCipher(aead) != nullptr; }

Result<std::string> HpkePublicKey(std::string_view private_key) {
  PkeyPtr sk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(private_key.data()), private_key.size()),
             EVP_PKEY_free);
  if (!sk) return Fail(Error("hpke: invalid X25519 key"));
  std::string pub(32, '\0');
  std::size_t len = 32;
  EVP_PKEY_get_raw_public_key(sk.get(), reinterpret_cast<unsigned char*>(pub.data()), &len);
  return pub;
}

// Deterministic: the same ikm gives the same pair. The expansion yields exactly the 32 bytes an
// X25519 private key needs, which is why the result of HpkePublicKey is dereferenced directly.
HpkeKeyPair HpkeDeriveKeyPair(std::string_view ikm) {
  const std::string prk = LabeledExtract(EVP_sha256(), KemSuiteId(), "", "dkp_prk", ikm);
  HpkeKeyPair kp;
  kp.private_key = LabeledExpand(EVP_sha256(), KemSuiteId(), prk, "sk", "", 32);
  kp.public_key = *HpkePublicKey(kp.private_key);
  return kp;
}

HpkeKeyPair HpkeGenerateKeyPair() {
  std::string ikm(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(ikm.data()), 32);
  return HpkeDeriveKeyPair(ikm);
}

// Both sides must pass the same kdf, aead and info; a difference in any of them leads to another
// key, and it shows up only when Open fails.
Result<HpkeContext> HpkeContext::KeySchedule(std::uint16_t kdf, std::uint16_t aead, std::string_view shared_secret,
                                             std::string_view info) {
  const EVP_MD* md = KdfMd(kdf);
  const EVP_CIPHER* cipher = AeadCipher(aead);
  if (md == nullptr || cipher == nullptr) return Fail(Error("hpke: unsupported cipher suite"));
  const std::string suite_id = "HPKE" + I2osp(kHpkeKemX25519Sha256, 2) + I2osp(kdf, 2) + I2osp(aead, 2);
  const std::string psk_id_hash = LabeledExtract(md, suite_id, "", "psk_id_hash", "");
  const std::string info_hash = LabeledExtract(md, suite_id, "", "info_hash", info);
  // The leading zero byte is the identifier of base mode. This mode has no pre-shared key, so the
  // psk_id hash above and the secret below are computed over empty strings.
  const std::string context = std::string(1, '\0') + psk_id_hash + info_hash;
  // The shared secret goes in as the salt; the input position is the one reserved for a pre-shared
  // key.
  const std::string secret = LabeledExtract(md, suite_id, shared_secret, "secret", "");
  HpkeContext c;
  c.aead_ = aead;
  // The key length follows the cipher: 16 bytes for AES-128-GCM and 32 for the other two.
  c.key_ = LabeledExpand(md, suite_id, secret, "key", context, static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)));
  c.base_nonce_ = LabeledExpand(md, suite_id, secret, "base_nonce", context, 12);
  return c;
}

// An empty ephemeral asks for a new key pair. A given one makes the setup reproducible, but using
// it again with the same recipient, suite and info repeats the key and the nonces.
Result<HpkeContext> HpkeContext::SetupBaseS(std::uint16_t kdf, std::uint16_t aead, std::string_view public_key,
                                            std::string_view info, std::string_view ephemeral) {
  HpkeKeyPair e;
  if (ephemeral.empty()) {
    e = HpkeGenerateKeyPair();
  } else {
    e.private_key.assign(ephemeral);
    auto pub = HpkePublicKey(ephemeral);
    if (!pub) return Fail(pub.error());
    e.public_key = *pub;
  }
  auto dh = X25519(e.private_key, public_key);
  if (!dh) return Fail(dh.error());
  // The ephemeral key comes first and the recipient's second. SetupBaseR builds the same order,
  // and swapping it on one side would give different secrets.
  const std::string kem_context = e.public_key + std::string(public_key);
  auto ctx = KeySchedule(kdf, aead, ExtractAndExpand(*dh, kem_context), info);
  if (!ctx) return ctx;
  // The recipient needs this public key as the enc argument of SetupBaseR.
  ctx->enc_ = e.public_key;
  return ctx;
}

// Exchanging the recipient's private key with enc gives the sender's value. The recipient's public
// key is recomputed from the private one, so callers do not have to supply it.
Result<HpkeContext> HpkeContext::SetupBaseR(std::uint16_t kdf, std::uint16_t aead, std::string_view enc,
                                            std::string_view private_key, std::string_view info) {
  auto dh = X25519(private_key, enc);
  if (!dh) return Fail(dh.error());
  auto pub = HpkePublicKey(private_key);
  if (!pub) return Fail(pub.error());
  return KeySchedule(kdf, aead, ExtractAndExpand(*dh, std::string(enc) + *pub), info);
}

// XORs the sequence number, as 12 big-endian bytes, into the base nonce: a last byte of 0x05 with
// sequence number 3 becomes 0x06. It does not advance the number; Seal and Open do that after use.
std::string HpkeContext::Nonce() const {
  std::string n = base_nonce_;
  const std::string s = I2osp(seq_, 12);
  for (std::size_t i = 0; i < 12; ++i) n[i] = static_cast<char>(n[i] ^ s[i]);
  return n;
}

// Returns the ciphertext followed by the 16-byte tag. Each call moves the sequence number on, so
// sealing the same text twice gives different results.
std::string HpkeContext::Seal(std::string_view aad, std::string_view plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const std::string nonce = Nonce();
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  EVP_EncryptInit_ex(ctx, AeadCipher(aead_), nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  // A null output pointer tells OpenSSL that this is associated data; it has to go in before any
  // plaintext.
  EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, o + len, &fin);
  // The tag exists only once EncryptFinal has run.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, o + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  ++seq_;
  return out;
}

// Messages must be opened in the order they were sealed, as the nonce comes from this context's
// own count.
Result<std::string> HpkeContext::Open(std::string_view aad, std::string_view sealed) {
  if (sealed.size() < 16) return Fail(Error("hpke: message too short"));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const std::string nonce = Nonce();
  const std::size_t n = sealed.size() - 16;
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  EVP_DecryptInit_ex(ctx, AeadCipher(aead_), nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()));
  EVP_DecryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(n));
  // The expected tag has to be set before DecryptFinal, which does the comparison.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<char*>(sealed.data() + n));
  const bool ok = EVP_DecryptFinal_ex(ctx, o + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // Returns before the sequence number moves, so a rejected message does not use up its place and
  // the right one can still be opened. The decrypted bytes are not handed out.
  if (!ok) return Fail(Error("hpke: message authentication failed"));
  ++seq_;
  return out;
}

}  // namespace zentra::common::crypto
