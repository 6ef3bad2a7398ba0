/*
 * Holds the table of usable cipher suites and the cryptography driven by it: sealing and opening
 * records, the TLS 1.3 and 1.2 key derivations, and the running handshake hash. A caller finds a
 * Suite by id and takes its digest and cipher from there; Aead keys one OpenSSL context on first
 * use and then changes just the nonce per record. Both key derivations rest on Hmac, which reuses
 * contexts per thread. Transcript collects messages before the digest is known, so SetHash has to
 * come before Sum gives a hash.
 */
#include "component/tls/suite.h"

#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include "component/tls/wire.h"

namespace zentra::component::tls::core {

namespace {

// Digest and cipher are stored as functions and called on use. The last three values go together:
// with an explicit nonce the fixed part is 4 bytes and 8 more come per record, otherwise the fixed
// part is the whole 12-byte nonce.
const Suite kSuites[] = {
    {0x1301, "TLS_AES_128_GCM_SHA256", true, false, EVP_sha256, EVP_aes_128_gcm, 16, 12, false},
    {0x1302, "TLS_AES_256_GCM_SHA384", true, false, EVP_sha384, EVP_aes_256_gcm, 32, 12, false},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", true, false, EVP_sha256, EVP_chacha20_poly1305, 32, 12, false},
    {0xc02b, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", false, true, EVP_sha256, EVP_aes_128_gcm, 16, 4, true},
    {0xc02c, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", false, true, EVP_sha384, EVP_aes_256_gcm, 32, 4, true},
    {0xc02f, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", false, false, EVP_sha256, EVP_aes_128_gcm, 16, 4, true},
    {0xc030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", false, false, EVP_sha384, EVP_aes_256_gcm, 32, 4, true},
    {0xcca8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", false, false, EVP_sha256, EVP_chacha20_poly1305, 32, 12,
     false},
    {0xcca9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", false, true, EVP_sha256, EVP_chacha20_poly1305, 32, 12,
     false},
};

// Names of suites a browser offers that we do not implement, for the error
// that names a server's pick.
const std::pair<std::uint16_t, const char*> kOtherNames[] = {
    {0xc013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},   {0xc014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
    {0xc009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"}, {0xc00a, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
    {0x009c, "TLS_RSA_WITH_AES_128_GCM_SHA256"},      {0x009d, "TLS_RSA_WITH_AES_256_GCM_SHA384"},
    {0x002f, "TLS_RSA_WITH_AES_128_CBC_SHA"},         {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA"},
    {0x000a, "TLS_RSA_WITH_3DES_EDE_CBC_SHA"},        {0xc008, "TLS_ECDHE_ECDSA_WITH_3DES_EDE_CBC_SHA"},
    {0xc012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"},  {0xc023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"},
    {0xc024, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384"}, {0xc027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
    {0xc028, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384"}, {0x003c, "TLS_RSA_WITH_AES_128_CBC_SHA256"},
    {0x003d, "TLS_RSA_WITH_AES_256_CBC_SHA256"},
};

}  // namespace

// The pointer goes into the static table, so it stays valid for the whole run and can be kept.
const Suite* FindSuite(std::uint16_t id) {
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

// Tries the usable suites, then the names kept for messages; an id in neither, say 0x1399, comes
// back as the text "0x1399".
std::string SuiteName(std::uint16_t id) {
  if (const Suite* s = FindSuite(id)) return s->name;
  for (const auto& [code, name] : kOtherNames)
    if (code == id) return name;
  return fmt::format("0x{:04X}", id);
}

// The suite is kept by reference and must outlive this object, which table entries do; key and IV
// are copied.
Aead::Aead(const Suite& suite, std::string_view key, std::string_view iv)
    : suite_(suite), key_(key), iv_(iv), ctx_(EVP_CIPHER_CTX_new()) {}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(key_.data(), key_.size());
}

std::string Aead::Nonce(std::uint64_t seq, std::string_view explicit_part) const {
  if (suite_.explicit_nonce) return iv_ + std::string(explicit_part);
  std::string n = iv_;
  // Mixes the sequence number, big-endian, into the last 8 bytes. With a 12-byte IV and seq
  // 0x0102, the last byte is XORed with 02, the one before with 01, and the first 4 bytes stay as
  // they are.
  for (int i = 0; i < 8; ++i) n[n.size() - 1 - static_cast<std::size_t>(i)] ^= static_cast<char>((seq >> (8 * i)) & 0xFF);
  return n;
}

// The nonce must not repeat under one key, since GCM and ChaCha20-Poly1305 lose their protection
// when it does; callers get a fresh one from Nonce by advancing the sequence number.
std::string Aead::Seal(std::string_view nonce, std::string_view aad, std::string_view plain) {
  std::string out(plain.size() + kTagLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // The key schedule runs once; each record only sets its nonce.
  if (mode_ != 1) {
    // The order is fixed: cipher first, then nonce length, then key. The length is set just here,
    // so later nonces must have the size of the first.
    EVP_EncryptInit_ex(ctx_, suite_.cipher(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
    EVP_EncryptInit_ex(ctx_, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key_.data()), nullptr);
    mode_ = 1;
  }
  EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, reinterpret_cast<const unsigned char*>(nonce.data()));
  // A null output marks this input as additional data: authenticated but not encrypted.
  EVP_EncryptUpdate(ctx_, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx_, o, &len, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  int fin = 0;
  EVP_EncryptFinal_ex(ctx_, o + len, &fin);
  // The ciphertext is as long as the plaintext, so the tag starts at plain.size(): 100 bytes in
  // give 100 of ciphertext and 16 of tag.
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagLen, o + plain.size());
  return out;
}

// `plain` is overwritten before the tag is checked, so its contents count only when the result is
// true. Input shorter than a tag is refused and leaves `plain` alone.
bool Aead::Open(std::string_view nonce, std::string_view aad, std::string_view sealed, std::string& plain) {
  if (sealed.size() < kTagLen) return false;
  const std::size_t n = sealed.size() - kTagLen;
  plain.resize(n);
  auto* o = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  // Keys the context on the first call or after a Seal; alternating both directions on one object
  // works but repeats the key schedule each time.
  if (mode_ != 0) {
    EVP_DecryptInit_ex(ctx_, suite_.cipher(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
    EVP_DecryptInit_ex(ctx_, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key_.data()), nullptr);
    mode_ = 0;
  }
  EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_DecryptUpdate(ctx_, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()));
  EVP_DecryptUpdate(ctx_, o, &len, reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(n));
  // The expected tag has to be in place before the final call, which does the comparison and
  // decides the result.
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagLen,
                      const_cast<char*>(sealed.data() + n));
  int fin = 0;
  return EVP_DecryptFinal_ex(ctx_, o + len, &fin) == 1;
}

namespace {

// One HMAC context per digest and thread, keyed afresh per call: the one-shot
// HMAC() looks the algorithm up in the provider tables each time, which costs
// about twice the MAC itself for the short inputs of a key schedule.
struct SuiteMacCache {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  std::vector<std::pair<const EVP_MD*, EVP_MAC_CTX*>> ctxs;
  ~SuiteMacCache() {
    for (auto& [md, ctx] : ctxs) EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
  // Finds a context by digest pointer or makes one. On failure it stores nothing and returns null,
  // and Hmac then uses the one-shot call.
  EVP_MAC_CTX* For(const EVP_MD* md) {
    for (auto& [m, ctx] : ctxs)
      if (m == md) return ctx;
    if (mac == nullptr) return nullptr;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char name[64];
    // The parameter constructor wants a writable string, hence the local copy; it lives until the
    // parameters have been applied below.
    std::snprintf(name, sizeof name, "%s", EVP_MD_get0_name(md));
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0), OSSL_PARAM_construct_end()};
    if (ctx == nullptr || EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return nullptr;
    }
    ctxs.emplace_back(md, ctx);
    return ctx;
  }
};

}  // namespace

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  // One cache per thread, so no lock is needed around the shared contexts.
  thread_local SuiteMacCache cache;
  if (EVP_MAC_CTX* ctx = cache.For(md)) {
    std::size_t n = 0;
    // An empty key still needs a non-null pointer to count as a key.
    static const unsigned char kNoKey = 0;
    const auto* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    const bool ok = EVP_MAC_init(ctx, k, key.size(), nullptr) == 1 &&
                    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
                    EVP_MAC_final(ctx, out, &n, sizeof out) == 1;
    // The kept context holds no secret between calls: it is keyed empty.
    EVP_MAC_init(ctx, &kNoKey, 0, nullptr);
    if (ok) return std::string(reinterpret_cast<char*>(out), n);
  }
  unsigned int len = 0;
  // Reached when no context could be made or a step above failed.
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string HkdfExtract(const EVP_MD* md, std::string_view salt, std::string_view ikm) {
  const std::string zero_salt(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
  return Hmac(md, salt.empty() ? std::string_view(zero_salt) : salt, ikm);
}

// Chains T(i) = HMAC(prk, T(i-1) + info + i) and cuts the result. For 48 bytes with SHA-256, two
// rounds give 64 bytes and the last 16 are dropped. The counter is one byte, so `len` may be at
// most 255 digests.
std::string HkdfExpand(const EVP_MD* md, std::string_view prk, std::string_view info, std::size_t len) {
  std::string out, t;
  for (std::uint8_t i = 1; out.size() < len; ++i) {
    t = Hmac(md, prk, t + std::string(info) + static_cast<char>(i));
    out += t;
  }
  out.resize(len);
  return out;
}

std::string ExpandLabel(const EVP_MD* md, std::string_view secret, std::string_view label, std::string_view context,
                        std::size_t len) {
  // Encodes length, label and context. For "key" with 16 bytes and no context that is 00 10, then
  // 09 and "tls13 key", then 00.
  wire::Writer w;
  w.U16(static_cast<std::uint16_t>(len));
  w.Vec(1, std::string("tls13 ") + std::string(label));
  w.Vec(1, context);
  return HkdfExpand(md, secret, w.Out(), len);
}

std::string Prf12(const EVP_MD* md, std::string_view secret, std::string_view label, std::string_view seed,
                  std::size_t len) {
  const std::string ls = std::string(label) + std::string(seed);
  std::string out, a = ls;
  while (out.size() < len) {
    // `a` is the chain A(i) and feeds the next round; the output takes a second HMAC over A(i)
    // plus label and seed. 48 bytes take two rounds with SHA-256 and one with SHA-384.
    a = Hmac(md, secret, a);
    out += Hmac(md, secret, a + ls);
  }
  out.resize(len);
  return out;
}

std::string Hash(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }

// Hashes what was added so far, then Add feeds the digest directly. The bytes stay in `pending_`
// for callers of Pending.
void Transcript::SetHash(const EVP_MD* md) {
  md_ = md;
  if (ctx_ == nullptr) ctx_ = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx_, md, nullptr);
  EVP_DigestUpdate(ctx_, pending_.data(), pending_.size());
}

void Transcript::Add(std::string_view msg) {
  pending_.append(msg);
  if (ctx_ != nullptr) EVP_DigestUpdate(ctx_, msg.data(), msg.size());
}

std::string Transcript::Sum() const {
  if (ctx_ == nullptr) return {};
  // Finalising ends a context, so the sum is taken on a copy and more messages can still be added.
  // Before SetHash the result is empty.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, ctx_);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, out, &len);
  EVP_MD_CTX_free(copy);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Needs SetHash first, since it starts from the current sum. With SHA-256 the new message is FE 00
// 00 20 and 32 hash bytes, 36 in all.
void Transcript::ReplaceWithMessageHash() {
  const std::string h = Sum();
  std::string msg;
  msg.push_back(static_cast<char>(254));
  msg.push_back('\0');
  msg.push_back('\0');
  msg.push_back(static_cast<char>(h.size()));
  msg += h;
  // Digest and kept bytes are both restarted before Add, so the two go on describing the same
  // transcript.
  pending_.clear();
  EVP_DigestInit_ex(ctx_, md_, nullptr);
  Add(msg);
}

}  // namespace zentra::component::tls::core
