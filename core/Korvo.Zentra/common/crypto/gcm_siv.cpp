/*
 * Implements AES-GCM-SIV from OpenSSL's AES block calls and the GHASH class. Every message first
 * derives its own authentication and encryption keys from the long-term key and the nonce. SivTag
 * hashes associated data, plaintext and lengths into a tag, and SivCtr uses that tag as its
 * starting counter. Seal therefore computes the tag before encrypting, while Open decrypts into a
 * private buffer and compares tags before it releases anything.
 */
#include "common/crypto/gcm_siv.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

#include "common/crypto/ghash.h"

namespace zentra::common::crypto {
namespace {

using SivBlock = std::array<std::uint8_t, 16>;

// AES-ECB over whole blocks under `key`.
void SivAes(std::span<const std::uint8_t> key, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // A key that is not 16 bytes long is read as a 32-byte one.
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  int len = 0;
  EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), nullptr);
  // The input is whole blocks, so with padding off EncryptUpdate delivers all the output and no
  // final call is needed.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out, &len, in, static_cast<int>(16 * blocks));
  EVP_CIPHER_CTX_free(c);
}

// POLYVAL and GHASH use opposite byte orders; this converts blocks in both directions.
SivBlock Reverse(const SivBlock& b) {
  SivBlock r;
  for (int i = 0; i < 16; ++i) r[i] = b[15 - i];
  return r;
}

// POLYVAL through GHASH (RFC 8452, appendix A): with H' = mulX(reverse(H)),
// POLYVAL(H, X...) = reverse(GHASH(H', reverse(X)...)).
class Polyval {
 public:
  explicit Polyval(const SivBlock& h) : g_(MulX(Reverse(h))) {}
  // Zero-pads the end of every call, so each part starts on a fresh block; splitting a part
  // anywhere but at a multiple of 16 changes the result. Padding comes before the reversal: a lone
  // byte 0x05 ends up at index 15 after the zeros.
  void Update(std::span<const std::uint8_t> data) {
    for (std::size_t i = 0; i < data.size(); i += 16) {
      SivBlock x{};
      std::memcpy(x.data(), data.data() + i, std::min<std::size_t>(16, data.size() - i));
      g_.Update(Reverse(x));
    }
  }
  SivBlock Sum() const { return Reverse(g_.Sum()); }

 private:
  // Multiplies by x in GHASH's bit order, which is a right shift across the block. A bit leaving
  // the end is folded back with 0xe1: a block whose only set bit is the lowest of byte 15 becomes
  // 0xe1 and 15 zeros. Going from byte 15 down reads each neighbour before it is shifted.
  static SivBlock MulX(SivBlock v) {
    const bool lsb = v[15] & 1;
    for (int b = 15; b > 0; --b) v[b] = static_cast<std::uint8_t>(v[b] >> 1 | v[b - 1] << 7);
    v[0] >>= 1;
    if (lsb) v[0] ^= 0xe1;
    return v;
  }
  Ghash g_;
};

struct SivKeys {
  SivBlock auth;
  std::vector<std::uint8_t> enc;
};

// Encrypts numbered blocks of counter and nonce and keeps just the first 8 bytes of each result.
// Blocks 0 and 1 form the authentication key, the rest the encryption key: 4 blocks give 2 x 8 =
// 16 bytes, 6 blocks give 4 x 8 = 32.
SivKeys DeriveSivKeys(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 12> nonce) {
  const std::size_t blocks = key.size() == 16 ? 4 : 6;
  std::uint8_t in[6 * 16] = {}, out[6 * 16];
  for (std::size_t i = 0; i < blocks; ++i) {
    // The counter is a 32-bit little-endian field; values up to 5 fit in its first byte and the
    // other three stay zero.
    in[16 * i] = static_cast<std::uint8_t>(i);
    std::memcpy(in + 16 * i + 4, nonce.data(), 12);
  }
  SivAes(key, in, out, blocks);
  SivKeys k;
  std::memcpy(k.auth.data(), out, 8);
  std::memcpy(k.auth.data() + 8, out + 16, 8);
  for (std::size_t i = 2; i < blocks; ++i) k.enc.insert(k.enc.end(), out + 16 * i, out + 16 * i + 8);
  sodium_memzero(out, sizeof out);
  return k;
}

SivBlock SivTag(const SivKeys& k, std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                std::span<const std::uint8_t> plain) {
  Polyval p(k.auth);
  p.Update(aad);
  p.Update(plain);
  std::uint8_t lens[16];
  // Lengths are counted in bits and stored little-endian: 40 bytes are 320 bits, 0x140, stored as
  // 0x40 0x01.
  const std::uint64_t a = aad.size() * 8, m = plain.size() * 8;
  for (int i = 0; i < 8; ++i) {
    lens[i] = static_cast<std::uint8_t>(a >> (8 * i));
    lens[8 + i] = static_cast<std::uint8_t>(m >> (8 * i));
  }
  p.Update(lens);
  SivBlock s = p.Sum();
  for (int i = 0; i < 12; ++i) s[i] ^= nonce[i];
  // Clearing the top bit keeps this block distinct from every counter block, since SivCtr sets
  // that bit. Both are encrypted under the same key.
  s[15] &= 0x7f;
  SivBlock tag;
  SivAes(k.enc, s.data(), tag.data(), 1);
  return tag;
}

// The counter mode of GCM-SIV: the first 32 bits count, little-endian.
void SivCtr(const std::vector<std::uint8_t>& key, const SivBlock& tag, std::span<const std::uint8_t> in,
            std::uint8_t* out) {
  SivBlock ctr = tag;
  ctr[15] |= 0x80;
  // Counting starts from the tag's first four bytes and wraps at 32 bits without a carry into the
  // other twelve.
  std::uint32_t n = std::uint32_t(ctr[0]) | std::uint32_t(ctr[1]) << 8 | std::uint32_t(ctr[2]) << 16 |
                    std::uint32_t(ctr[3]) << 24;
  // Up to 64 blocks go through one SivAes call, as each call sets up a cipher context.
  constexpr std::size_t kBatch = 64;
  std::uint8_t blocks[kBatch * 16], ks[kBatch * 16];
  for (std::size_t off = 0; off < in.size();) {
    // Rounds up to whole blocks: 17 bytes left need two, and take then limits the XOR to 17.
    const std::size_t count = std::min(kBatch, (in.size() - off + 15) / 16);
    for (std::size_t i = 0; i < count; ++i, ++n) {
      std::memcpy(blocks + 16 * i, ctr.data(), 16);
      blocks[16 * i] = static_cast<std::uint8_t>(n);
      blocks[16 * i + 1] = static_cast<std::uint8_t>(n >> 8);
      blocks[16 * i + 2] = static_cast<std::uint8_t>(n >> 16);
      blocks[16 * i + 3] = static_cast<std::uint8_t>(n >> 24);
    }
    SivAes(key, blocks, ks, count);
    const std::size_t take = std::min(count * 16, in.size() - off);
    for (std::size_t i = 0; i < take; ++i) out[off + i] = in[off + i] ^ ks[i];
    off += take;
  }
}

}  // namespace

AesGcmSiv::AesGcmSiv(std::span<const std::uint8_t> key) : key_(key.begin(), key.end()) {}
AesGcmSiv::~AesGcmSiv() { sodium_memzero(key_.data(), key_.size()); }

// SivTag must read the plaintext before SivCtr writes, because out may be the same memory.
void AesGcmSiv::Seal(std::uint8_t* out, std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                     std::span<const std::uint8_t> plain) const {
  const auto k = DeriveSivKeys(key_, nonce);
  const SivBlock tag = SivTag(k, nonce, aad, plain);
  SivCtr(k.enc, tag, plain, out);
  std::memcpy(out + plain.size(), tag.data(), 16);
}

bool AesGcmSiv::Open(std::uint8_t* out, std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                     std::span<const std::uint8_t> sealed) const {
  if (sealed.size() < 16) return false;
  const auto body = sealed.first(sealed.size() - 16);
  SivBlock tag;
  std::memcpy(tag.data(), sealed.data() + body.size(), 16);
  const auto k = DeriveSivKeys(key_, nonce);
  // The tag can be checked only against the decrypted text, so it stays here until the comparison
  // succeeds. On a mismatch it is wiped and out is not written.
  std::vector<std::uint8_t> plain(body.size());
  SivCtr(k.enc, tag, body, plain.data());
  const SivBlock want = SivTag(k, nonce, aad, plain);
  if (sodium_memcmp(want.data(), tag.data(), 16) != 0) {
    sodium_memzero(plain.data(), plain.size());
    return false;
  }
  if (!plain.empty()) std::memcpy(out, plain.data(), plain.size());
  return true;
}

}  // namespace zentra::common::crypto
