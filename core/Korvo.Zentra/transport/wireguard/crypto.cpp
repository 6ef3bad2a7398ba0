/*
 * Wraps OpenSSL and libsodium into the hash, key derivation, X25519 and sealing steps that the
 * protocol needs. The hash and MAC functions share algorithm objects fetched once through Algs,
 * and Kdf is built on HmacBlake2s. Both ways of sealing, with a key per call or with an AeadKey
 * that keeps its contexts, end in the same SealRaw and OpenWith. Library failures while hashing or
 * sealing with ChaCha20-Poly1305 throw, whereas opening a message and X25519 answer false, since a
 * peer's input can cause that.
 */
#include "transport/wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace zentra::transport::wireguard {

std::string HexOf(Bytes b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(2 * b.size(), '0');
  for (std::size_t i = 0; i < b.size(); ++i) {
    s[2 * i] = digits[b[i] >> 4];
    s[2 * i + 1] = digits[b[i] & 15];
  }
  return s;
}
namespace {

// Fetched once: lookups by name are slow, the fetched objects are shared.
struct WgAlgs {
  EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MAC* blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  WgAlgs() {
    if (blake2s == nullptr || blake2s_mac == nullptr || hmac == nullptr)
      throw std::runtime_error("OpenSSL lacks BLAKE2s");
    // sodium_init returns 1 when it has already run, so only negative values are failures.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  }
};

// A function static is built on first use, once even with several threads. If the constructor
// throws, the next call tries again.
const WgAlgs& Algs() {
  static const WgAlgs a;
  return a;
}

// Each step runs only if those before it succeeded, and the context is freed before the throw. N
// must equal the length the algorithm really yields, or the call throws.
template <std::size_t N>
std::array<std::uint8_t, N> MacOf(EVP_MAC* alg, const OSSL_PARAM* params, Bytes key, std::initializer_list<Bytes> parts) {
  std::array<std::uint8_t, N> out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(alg);
  std::size_t len = 0;
  bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
  for (auto p : parts) ok = ok && EVP_MAC_update(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == N;
  EVP_MAC_CTX_free(ctx);
  if (!ok) throw std::runtime_error("BLAKE2s MAC failed");
  return out;
}

}  // namespace

// The parts are hashed as one run of bytes without separators: {ab, c} and {a, bc} give the same
// hash.
Hash Blake2s(std::initializer_list<Bytes> parts) {
  Hash out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex2(ctx, Algs().blake2s, nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("BLAKE2s failed");
  return out;
}

// This is BLAKE2s in its own keyed mode. The output size enters the hash's parameters, so the 16
// bytes are not the first half of a 32-byte MAC.
Mac Blake2sMac(Bytes key, std::initializer_list<Bytes> parts) {
  std::size_t size = 16;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  return MacOf<16>(Algs().blake2s_mac, params, key, parts);
}

// HMAC built over BLAKE2s, which gives other values than the keyed mode above; the two cannot be
// exchanged.
Hash HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts) {
  char digest[] = "BLAKE2S-256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  return MacOf<32>(Algs().hmac, params, key, parts);
}

// HKDF with an empty info field: t0 = HMAC(key, input), then out[0] = HMAC(t0, 01), out[1] =
// HMAC(t0, out[0] 02), and so on. The counter is one byte, so at most 255 outputs are possible.
// Key and input are fully read before the first output is written, so out may overlap them.
void Kdf(Bytes key, Bytes input, std::span<Hash> out) {
  Hash t0 = HmacBlake2s(key, {input});
  Hash prev{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t n = static_cast<std::uint8_t>(i + 1);
    if (i == 0) {
      prev = HmacBlake2s(t0, {Bytes(&n, 1)});
    } else {
      prev = HmacBlake2s(t0, {prev, Bytes(&n, 1)});
    }
    out[i] = prev;
  }
  Wipe(t0);
  Wipe(prev);
}

// Unlike a plain memset, this is not optimised away when the memory is never read again.
void Wipe(MutBytes b) { OPENSSL_cleanse(b.data(), b.size()); }

// Throws on failure, so a caller never goes on with an unfilled buffer. The size has to fit an
// int.
void RandomBytes(MutBytes out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("no random bytes");
}

// Clears the lowest three bits and the top bit and sets the one below it: a first byte ff becomes
// f8, a last byte 00 becomes 40.
void Clamp(Key& k) {
  k[0] &= 248;
  k[31] = static_cast<std::uint8_t>((k[31] & 127) | 64);
}

Key NewPrivateKey() {
  Key k{};
  RandomBytes(k);
  Clamp(k);
  return k;
}

Key PublicKey(const Key& priv) {
  Key out{};
  EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  std::size_t len = out.size();
  const bool ok = pk != nullptr && EVP_PKEY_get_raw_public_key(pk, out.data(), &len) == 1;
  EVP_PKEY_free(pk);
  if (!ok) throw std::runtime_error("X25519 public key failed");
  return out;
}

// False means no usable secret, for instance when the peer's key is a low-order point; out is then
// all zero and must not be used as a key.
bool X25519(const Key& priv, const Key& pub, Key& out) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  EVP_PKEY_CTX* ctx = a != nullptr ? EVP_PKEY_CTX_new(a, nullptr) : nullptr;
  std::size_t len = out.size();
  // OpenSSL refuses an all-zero shared secret itself.
  const bool ok = ctx != nullptr && b != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx, b) == 1 && EVP_PKEY_derive(ctx, out.data(), &len) == 1 &&
                  len == out.size();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  if (!ok) {
    out.fill(0);
    return false;
  }
  std::uint8_t acc = 0;
  // ORs every byte without stopping early, so the time does not show where the first nonzero byte
  // lies.
  for (auto c : out) acc |= c;
  return acc != 0;
}

namespace {

// Four zero bytes, then the counter little-endian: 0x0102 gives 00 00 00 00 02 01 and six more
// zeros. A counter must not repeat under one key.
void NonceOf(std::uint64_t counter, std::uint8_t (&nonce)[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

// Out needs room for the plaintext and the tag: 100 bytes of plaintext put the tag at offsets 100
// to 115. An empty plaintext yields just the tag.
bool SealRaw(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, const std::uint8_t* nonce, Bytes plain, Bytes ad,
             MutBytes out) {
  int len = 0;
  // A null key means that the context already holds cipher and key, so only the nonce is replaced.
  bool ok = EVP_EncryptInit_ex(ctx, key == nullptr ? nullptr : EVP_chacha20_poly1305(), nullptr, key, nonce) == 1;
  if (ok && !ad.empty()) ok = EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && !plain.empty())
    ok = EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())) == 1;
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &len) == 1;
  // The tag exists only after the final step.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plain.size()) == 1;
  return ok;
}

bool SealWith(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, std::uint64_t counter, Bytes plain, Bytes ad,
              MutBytes out) {
  std::uint8_t nonce[12];
  NonceOf(counter, nonce);
  return SealRaw(ctx, key, nonce, plain, ad, out);
}

// Plaintext is written to out before the tag is checked in the final step, so after false the
// contents of out must be thrown away.
bool OpenWith(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, std::uint64_t counter, Bytes sealed, Bytes ad,
              MutBytes out) {
  if (sealed.size() < kTagSize) return false;
  const std::size_t n = sealed.size() - kTagSize;
  std::uint8_t nonce[12];
  NonceOf(counter, nonce);
  std::uint8_t tag[kTagSize];
  // Copied because the control call takes a non-const pointer, while sealed is read-only.
  std::memcpy(tag, sealed.data() + n, kTagSize);
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, key == nullptr ? nullptr : EVP_chacha20_poly1305(), nullptr, key, nonce) == 1;
  if (ok && !ad.empty()) ok = EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && n > 0) ok = EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n)) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx, out.data() + n, &len) == 1;
  return ok;
}

}  // namespace

// Takes all 12 nonce bytes from the caller, who has to keep them unique for the key.
void AeadSealNonce(const Key& key, std::span<const std::uint8_t, 12> nonce, Bytes plain, Bytes ad, MutBytes out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool ok = ctx != nullptr && SealRaw(ctx, key.data(), nonce.data(), plain, ad, out);
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("ChaCha20-Poly1305 failed");
}

void AeadSeal(const Key& key, std::uint64_t counter, Bytes plain, Bytes ad, MutBytes out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool ok = ctx != nullptr && SealWith(ctx, key.data(), counter, plain, ad, out);
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("ChaCha20-Poly1305 failed");
}

// A context that cannot be allocated also gives false, just like a wrong tag.
bool AeadOpen(const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad, MutBytes out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool ok = ctx != nullptr && OpenWith(ctx, key.data(), counter, sealed, ad, out);
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Calls Algs first only for its side effect: its constructor starts libsodium. Writes the
// plaintext length plus the tag into out.
void XAeadSeal(const Key& key, std::span<const std::uint8_t, 24> nonce, Bytes plain, Bytes ad, MutBytes out) {
  (void)Algs();
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), ad.data(), ad.size(),
                                             nullptr, nonce.data(), key.data());
}

bool XAeadOpen(const Key& key, std::span<const std::uint8_t, 24> nonce, Bytes sealed, Bytes ad, MutBytes out) {
  (void)Algs();
  if (sealed.size() < kTagSize) return false;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(), sealed.size(),
                                                    ad.data(), ad.size(), nonce.data(), key.data()) == 0;
}

// Sets cipher and key once per direction, so that each message needs only a new nonce. Separate
// contexts keep Seal and Open from disturbing each other's state.
AeadKey::AeadKey(const Key& key) : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
  auto* e = static_cast<EVP_CIPHER_CTX*>(enc_);
  auto* d = static_cast<EVP_CIPHER_CTX*>(dec_);
  if (e == nullptr || d == nullptr ||
      EVP_EncryptInit_ex(e, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(d, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so both contexts are freed here;
    // freeing a null one does nothing.
    EVP_CIPHER_CTX_free(e);
    EVP_CIPHER_CTX_free(d);
    throw std::runtime_error("ChaCha20-Poly1305 failed");
  }
}

AeadKey::~AeadKey() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(enc_));
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(dec_));
}

// Changes the state of enc_, so two threads must not seal with one object at the same time.
void AeadKey::Seal(std::uint64_t counter, Bytes plain, MutBytes out) {
  if (!SealWith(static_cast<EVP_CIPHER_CTX*>(enc_), nullptr, counter, plain, {}, out))
    throw std::runtime_error("ChaCha20-Poly1305 failed");
}

// Returns false on a bad tag and leaves the context usable, as the next call sets a new nonce.
bool AeadKey::Open(std::uint64_t counter, Bytes sealed, MutBytes out) {
  return OpenWith(static_cast<EVP_CIPHER_CTX*>(dec_), nullptr, counter, sealed, {}, out);
}

}  // namespace zentra::transport::wireguard
