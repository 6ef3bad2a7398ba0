/*
 * Signs and verifies handshake data with OpenSSL keys, taking hash, padding and key type from the
 * two-byte signature scheme. Describe turns the scheme into those parameters and KeyFits checks
 * the key against them, so VerifySignature and Sign refuse a mismatch before touching the data.
 * Ed25519 then goes to libsodium if that initialised; other schemes go through an EVP context
 * built by NewCtx. PickScheme comes first for a signer: its result is the scheme to hand to Sign.
 */
#include "component/tls/signature.h"

#include <algorithm>
#include <optional>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>
#include <sodium.h>

namespace zentra::component::tls::core {

namespace {

struct SchemeInfo {
  const EVP_MD* md;  // null for Ed25519
  bool pss;
  int key_type;      // EVP_PKEY_EC, EVP_PKEY_RSA, EVP_PKEY_RSA_PSS, EVP_PKEY_ED25519
};

// Fills `out` for a known scheme. An unknown one returns false and leaves `out` as it was, which
// both public callers treat as a refusal.
bool Describe(std::uint16_t scheme, SchemeInfo& out) {
  switch (scheme) {
    case 0x0403: out = {EVP_sha256(), false, EVP_PKEY_EC}; return true;
    case 0x0503: out = {EVP_sha384(), false, EVP_PKEY_EC}; return true;
    case 0x0603: out = {EVP_sha512(), false, EVP_PKEY_EC}; return true;
    case 0x0203: out = {EVP_sha1(), false, EVP_PKEY_EC}; return true;
    case 0x0804: out = {EVP_sha256(), true, EVP_PKEY_RSA}; return true;
    case 0x0805: out = {EVP_sha384(), true, EVP_PKEY_RSA}; return true;
    case 0x0806: out = {EVP_sha512(), true, EVP_PKEY_RSA}; return true;
    case 0x0809: out = {EVP_sha256(), true, EVP_PKEY_RSA_PSS}; return true;
    case 0x080a: out = {EVP_sha384(), true, EVP_PKEY_RSA_PSS}; return true;
    case 0x080b: out = {EVP_sha512(), true, EVP_PKEY_RSA_PSS}; return true;
    case 0x0401: out = {EVP_sha256(), false, EVP_PKEY_RSA}; return true;
    case 0x0501: out = {EVP_sha384(), false, EVP_PKEY_RSA}; return true;
    case 0x0601: out = {EVP_sha512(), false, EVP_PKEY_RSA}; return true;
    case 0x0201: out = {EVP_sha1(), false, EVP_PKEY_RSA}; return true;
    case 0x0807: out = {nullptr, false, EVP_PKEY_ED25519}; return true;
    default: return false;
  }
}

// The match is exact: a plain RSA key does not fit 0x0809 to 0x080b, and a PSS-only key does not
// fit 0x0804 to 0x0806, though the padding is PSS in both groups.
bool KeyFits(EVP_PKEY* key, const SchemeInfo& info) {
  const int t = EVP_PKEY_get_base_id(key);
  if (info.key_type == EVP_PKEY_RSA) return t == EVP_PKEY_RSA;
  return t == info.key_type;
}

// A digest-sign or digest-verify context for the scheme.
EVP_MD_CTX* NewCtx(EVP_PKEY* key, const SchemeInfo& info, bool sign) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // `pctx` belongs to `ctx` and goes away with it, so it is not freed here. For Ed25519 the digest
  // is null, as OpenSSL expects for a scheme that hashes internally.
  const int ok = sign ? EVP_DigestSignInit(ctx, &pctx, info.md, nullptr, key)
                      : EVP_DigestVerifyInit(ctx, &pctx, info.md, nullptr, key);
  if (ok != 1) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  if (info.pss) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    // TLS fixes the PSS salt at the digest's length, for example 32 bytes with SHA-256; another
    // length would not interoperate.
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  } else if (info.key_type == EVP_PKEY_RSA) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
  }
  return ctx;
}

// Ed25519 through libsodium: OpenSSL's takes about twice as long to sign and
// to verify, and the EVP contexts add their own set-up per call.
bool SodiumReady() {
  // A function-local static runs the initialisation once, even with several threads. A negative
  // result makes Ed25519 take the EVP path instead.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool VerifyEd25519(EVP_PKEY* key, std::string_view data, std::string_view sig) {
  unsigned char pub[crypto_sign_PUBLICKEYBYTES];
  std::size_t n = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key, pub, &n) != 1 || n != sizeof pub) return false;
  // The length is checked first because libsodium takes no signature length and reads 64 bytes
  // from the pointer.
  if (sig.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), pub) == 0;
}

// Returns nothing when the key gives up no raw private or public part, or when signing fails; Sign
// turns that into its error.
std::optional<std::string> SignEd25519(EVP_PKEY* key, std::string_view data) {
  // libsodium's secret key is the seed followed by the public key.
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::size_t seed = crypto_sign_SEEDBYTES;
  std::size_t pub = crypto_sign_PUBLICKEYBYTES;
  std::optional<std::string> out;
  if (EVP_PKEY_get_raw_private_key(key, sk, &seed) == 1 && seed == crypto_sign_SEEDBYTES &&
      EVP_PKEY_get_raw_public_key(key, sk + crypto_sign_SEEDBYTES, &pub) == 1 && pub == crypto_sign_PUBLICKEYBYTES) {
    std::string sig(crypto_sign_BYTES, '\0');
    if (crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk) == 0)
      out = std::move(sig);
  }
  // Runs on success and failure alike, so the copied seed does not stay on the stack.
  OPENSSL_cleanse(sk, sizeof sk);
  return out;
}

}  // namespace

bool VerifySignature(EVP_PKEY* key, std::uint16_t scheme, std::string_view data, std::string_view sig) {
  SchemeInfo info{};
  if (!Describe(scheme, info) || !KeyFits(key, info)) return false;
  if (info.key_type == EVP_PKEY_ED25519 && SodiumReady()) return VerifyEd25519(key, data, sig);
  EVP_MD_CTX* ctx = NewCtx(key, info, false);
  if (ctx == nullptr) return false;
  const bool ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

Result<std::string> Sign(EVP_PKEY* key, std::uint16_t scheme, std::string_view data) {
  SchemeInfo info{};
  if (!Describe(scheme, info) || !KeyFits(key, info)) return Fail(Error("tls: unsupported signature scheme"));
  if (info.key_type == EVP_PKEY_ED25519 && SodiumReady()) {
    if (auto sig = SignEd25519(key, data)) return std::move(*sig);
    return Fail(Error("tls: cannot sign"));
  }
  EVP_MD_CTX* ctx = NewCtx(key, info, true);
  if (ctx == nullptr) return Fail(Error("tls: cannot sign"));
  std::size_t len = 0;
  std::string out;
  // Asked with a null output, OpenSSL gives the largest possible length, not the final one.
  bool ok = EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    out.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    // An ECDSA signature is DER and varies in length: for P-256 the buffer has 72 bytes and the
    // result may be 70 or 71. Without this cut, stray zero bytes would follow the signature.
    out.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return Fail(Error("tls: cannot sign"));
  return out;
}

// Builds our schemes in order of preference and returns the first the peer offered, so our order
// wins: an RSA key offered {0x0401, 0x0804} gets 0x0804.
std::uint16_t PickScheme(EVP_PKEY* key, const std::vector<std::uint16_t>& offered, bool tls13) {
  std::vector<std::uint16_t> mine;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC: {
      const int bits = EVP_PKEY_get_bits(key);
      // TLS 1.3 ties the hash to the curve, so the key size leaves one choice: 256 bits give
      // 0x0403, 384 give 0x0503, 521 give 0x0603.
      mine = bits <= 256 ? std::vector<std::uint16_t>{0x0403} : bits <= 384 ? std::vector<std::uint16_t>{0x0503}
                                                                             : std::vector<std::uint16_t>{0x0603};
      // TLS 1.2 lets a curve go with another hash. The preferred scheme may now be listed twice,
      // which is harmless as the first match returns.
      if (!tls13) mine.insert(mine.end(), {0x0403, 0x0503, 0x0603, 0x0203});
      break;
    }
    case EVP_PKEY_RSA:
      mine = {0x0804, 0x0805, 0x0806};
      if (!tls13) mine.insert(mine.end(), {0x0401, 0x0501, 0x0601, 0x0201});
      break;
    case EVP_PKEY_RSA_PSS: mine = {0x0809, 0x080a, 0x080b}; break;
    case EVP_PKEY_ED25519: mine = {0x0807}; break;
    default: return 0;
  }
  for (auto s : mine)
    if (offered.empty() || std::find(offered.begin(), offered.end(), s) != offered.end()) return s;
  return 0;
}

}  // namespace zentra::component::tls::core
