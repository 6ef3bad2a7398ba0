/*
 * Generates the Rabbit key stream and builds an authenticated cipher from it and Poly1305. The
 * constructors load key and IV into eight state words and eight counters, Next() advances both,
 * and Block() folds the state into 16 bytes that Xor() hands out, so calls on one stream must
 * follow message order. Seal and Open each start a fresh stream from key and nonce and spend its
 * first 64 bytes on the one-time key, which keeps both at the same stream position for the
 * message.
 */
#include "common/crypto/rabbit.h"

#include <sodium.h>

#include <bit>
#include <cstring>

#include "common/crypto/chacha.h"

namespace zentra::common::crypto {
namespace {

constexpr std::uint32_t kRabbitA[8] = {0x4D34D34D, 0xD34D34D3, 0x34D34D34, 0x4D34D34D,
                                       0xD34D34D3, 0x34D34D34, 0x4D34D34D, 0xD34D34D3};

std::uint32_t RbLoad(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The g-function: the upper half of the square XOR its lower half.
std::uint32_t RbG(std::uint32_t u) {
  // Widening before the multiplication keeps the upper half: u = 0x10000 squares to 2^32, whose
  // halves 1 and 0 give 1, where a 32-bit product would give 0.
  const std::uint64_t sq = std::uint64_t{u} * u;
  return static_cast<std::uint32_t>(sq ^ (sq >> 32));
}

}  // namespace

Rabbit::Rabbit(std::span<const std::uint8_t, 16> key) {
  const std::uint32_t k0 = RbLoad(&key[0]), k1 = RbLoad(&key[4]), k2 = RbLoad(&key[8]), k3 = RbLoad(&key[12]);
  x_ = {k0, k3 << 16 | k2 >> 16, k1, k0 << 16 | k3 >> 16, k2, k1 << 16 | k0 >> 16, k3, k2 << 16 | k1 >> 16};
  c_ = {std::rotl(k2, 16), (k0 & 0xFFFF0000) | (k1 & 0xFFFF), std::rotl(k3, 16), (k1 & 0xFFFF0000) | (k2 & 0xFFFF),
        std::rotl(k0, 16), (k2 & 0xFFFF0000) | (k3 & 0xFFFF), std::rotl(k1, 16), (k3 & 0xFFFF0000) | (k0 & 0xFFFF)};
  carry_ = 0;
  for (int i = 0; i < 4; ++i) Next();
  // Counter i takes state word i + 4 modulo 8, so c_[6] takes x_[2]. The counter steps alone can
  // be run backwards; mixing in the state keeps them from leading straight back to the key.
  for (int i = 0; i < 8; ++i) c_[i] ^= x_[(i + 4) & 7];
}

Rabbit::Rabbit(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 8> iv) : Rabbit(key) {
  const std::uint32_t i0 = RbLoad(&iv[0]), i2 = RbLoad(&iv[4]);
  // i1 joins the upper halves of i0 and i2, i3 their lower halves: 0x11112222 and 0x33334444 give
  // 0x33331111 and 0x44442222.
  const std::uint32_t i1 = i0 >> 16 | (i2 & 0xFFFF0000), i3 = i2 << 16 | (i0 & 0xFFFF);
  const std::uint32_t m[4] = {i0, i1, i2, i3};
  // The IV enters through the counters alone; the four steps after it spread it into the state
  // before any key stream is taken.
  for (int i = 0; i < 8; ++i) c_[i] ^= m[i & 3];
  for (int i = 0; i < 4; ++i) Next();
}

Rabbit::~Rabbit() {
  sodium_memzero(x_.data(), sizeof x_);
  sodium_memzero(c_.data(), sizeof c_);
  sodium_memzero(ks_.data(), ks_.size());
}

void Rabbit::Next() {
  for (int i = 0; i < 8; ++i) {
    // The sum is taken in 64 bits so that its overflow can pass to the next counter. The carry out
    // of c_[7] stays in carry_ and enters c_[0] on the next call.
    const std::uint64_t t = std::uint64_t{c_[i]} + kRabbitA[i] + carry_;
    c_[i] = static_cast<std::uint32_t>(t);
    carry_ = static_cast<std::uint32_t>(t >> 32);
  }
  std::uint32_t g[8];
  // All eight values are computed before x_ is overwritten, since each new state word draws on
  // three of them.
  for (int i = 0; i < 8; ++i) g[i] = RbG(x_[i] + c_[i]);
  for (int j = 0; j < 8; j += 2) {
    x_[j] = g[j] + std::rotl(g[(j + 7) & 7], 16) + std::rotl(g[(j + 6) & 7], 16);
    x_[j + 1] = g[j + 1] + std::rotl(g[j], 8) + g[(j + 7) & 7];
  }
}

void Rabbit::Block() {
  Next();
  const std::uint32_t s[4] = {x_[0] ^ x_[5] >> 16 ^ x_[3] << 16, x_[2] ^ x_[7] >> 16 ^ x_[5] << 16,
                              x_[4] ^ x_[1] >> 16 ^ x_[7] << 16, x_[6] ^ x_[3] >> 16 ^ x_[1] << 16};
  for (int w = 0; w < 4; ++w) {
    for (int b = 0; b < 4; ++b) ks_[4 * w + b] = static_cast<std::uint8_t>(s[w] >> (8 * b));
  }
  used_ = 0;
}

void Rabbit::Xor(std::span<const std::uint8_t> in, std::uint8_t* out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A value of 16 means the block is used up, which is also how a new object starts. Unused
    // bytes stay in ks_ for the next call, so splitting a message doesn't change the result.
    if (used_ == 16) Block();
    out[i] = in[i] ^ ks_[used_++];
  }
}

// The span's length is not fixed by its type: it must hold at least 16 bytes, and bytes beyond
// those are not read.
RabbitPoly1305::RabbitPoly1305(std::span<const std::uint8_t> key) { std::memcpy(key_.data(), key.data(), 16); }

RabbitPoly1305::~RabbitPoly1305() { sodium_memzero(key_.data(), key_.size()); }

void RabbitPoly1305::Seal(std::uint8_t* out, std::span<const std::uint8_t, kNonceSize> nonce,
                          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain) const {
  Rabbit stream(key_, nonce);
  std::uint8_t otk[64] = {};
  // XORing over zeros leaves the bare key stream in otk, and taking all 64 bytes moves the stream
  // to where the message starts.
  stream.Xor(std::span<const std::uint8_t>(otk, 64), otk);
  stream.Xor(plain, out);
  // The tag covers the ciphertext, so this must follow the XOR. `out` needs room for plain.size()
  // + 16 bytes.
  Rfc8439Tag(otk, aad, std::span<const std::uint8_t>(out, plain.size()), out + plain.size());
  sodium_memzero(otk, sizeof otk);
}

bool RabbitPoly1305::Open(std::uint8_t* out, std::span<const std::uint8_t, kNonceSize> nonce,
                          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) const {
  if (sealed.size() < kTagSize) return false;
  const auto body = sealed.first(sealed.size() - kTagSize);
  Rabbit stream(key_, nonce);
  std::uint8_t otk[64] = {}, tag[16];
  stream.Xor(std::span<const std::uint8_t>(otk, 64), otk);
  Rfc8439Tag(otk, aad, body, tag);
  sodium_memzero(otk, sizeof otk);
  // Compares in constant time, and before any decryption, so `out` is left unwritten when the tag
  // doesn't match.
  if (sodium_memcmp(tag, sealed.data() + body.size(), kTagSize) != 0) return false;
  stream.Xor(body, out);
  return true;
}

}  // namespace zentra::common::crypto
