/*
 * Authenticated encryption with the Ascon permutation over five 64-bit words. Seal and Open both
 * run Start, which mixes key, nonce and associated data into a State on the stack, then absorb the
 * text block by block, and Finish turns the state into the 16-byte tag. The kind sets rate and
 * inner rounds: 8 bytes and 6 rounds for k128, 16 bytes and 8 rounds for k128a. The object holds
 * just the kind and key, so one instance can serve many messages, each with its own nonce.
 */
#include "common/crypto/ascon.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace zentra::common::crypto {
namespace {

// The high bytes spell out the parameters: 0x80 for 128 key bits, the rate in bits (0x40 or 0x80),
// 0x0c for 12 outer rounds, then 6 or 8 inner rounds. They must agree with `b` and `rate` in
// Start.
constexpr std::uint64_t kAsconIV128 = 0x80400c0600000000ULL, kAsconIV128a = 0x80800c0800000000ULL;

// `n` must lie in 1..63, since a shift by 64 is undefined.
inline std::uint64_t AsRotr(std::uint64_t x, int n) { return x >> n | x << (64 - n); }

// Big-endian: p[0] lands in the top byte, so a block that starts with 0x80 and is otherwise zero
// loads as 0x8000000000000000.
std::uint64_t AsLoad(const std::uint8_t* p, std::size_t n = 8) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(p[i]) << (56 - 8 * i);
  return v;
}
void AsStore(std::uint8_t* p, std::uint64_t v, std::size_t n = 8) {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

}  // namespace

struct Ascon::State {
  std::uint64_t x[5];
  void Permute(int rounds) {
    // Shorter runs use the last round constants, not the first: Permute(6) covers r = 6..11 and
    // begins with constant 0x96.
    for (int r = 12 - rounds; r < 12; ++r) {
      x[2] ^= static_cast<std::uint64_t>((0xf - r) << 4 | r);
      x[0] ^= x[4];
      x[4] ^= x[3];
      x[2] ^= x[1];
      // All five terms have to be taken before any word changes, because each reads two
      // neighbouring words of the old state.
      const std::uint64_t t0 = ~x[0] & x[1], t1 = ~x[1] & x[2], t2 = ~x[2] & x[3], t3 = ~x[3] & x[4],
                          t4 = ~x[4] & x[0];
      x[0] ^= t1;
      x[1] ^= t2;
      x[2] ^= t3;
      x[3] ^= t4;
      x[4] ^= t0;
      x[1] ^= x[0];
      x[0] ^= x[4];
      x[3] ^= x[2];
      x[2] = ~x[2];
      x[0] ^= AsRotr(x[0], 19) ^ AsRotr(x[0], 28);
      x[1] ^= AsRotr(x[1], 61) ^ AsRotr(x[1], 39);
      x[2] ^= AsRotr(x[2], 1) ^ AsRotr(x[2], 6);
      x[3] ^= AsRotr(x[3], 10) ^ AsRotr(x[3], 17);
      x[4] ^= AsRotr(x[4], 7) ^ AsRotr(x[4], 41);
    }
  }
};

Ascon::Ascon(Kind kind, std::span<const std::uint8_t> key) : kind_(kind), k0_(AsLoad(key.data())), k1_(AsLoad(key.data() + 8)) {}
// One call clears both key words, so k1_ must stay directly behind k0_ in the class.
Ascon::~Ascon() { sodium_memzero(&k0_, sizeof k0_ * 2); }

void Ascon::Start(State& s, std::span<const std::uint8_t, 16> nonce, std::span<const std::uint8_t> aad) const {
  const bool a = kind_ == Kind::k128a;
  const int b = a ? 8 : 6;
  const std::size_t rate = a ? 16 : 8;
  s.x[0] = a ? kAsconIV128a : kAsconIV128;
  s.x[1] = k0_;
  s.x[2] = k1_;
  s.x[3] = AsLoad(nonce.data());
  s.x[4] = AsLoad(nonce.data() + 8);
  s.Permute(12);
  s.x[3] ^= k0_;
  s.x[4] ^= k1_;
  // Non-empty data always ends in a padded block: 8 bytes under k128 take one full block and then
  // one holding just the 0x80 marker. Empty data adds no block at all.
  if (!aad.empty()) {
    std::size_t off = 0;
    for (; off + rate <= aad.size(); off += rate) {
      s.x[0] ^= AsLoad(aad.data() + off);
      if (a) s.x[1] ^= AsLoad(aad.data() + off + 8);
      s.Permute(b);
    }
    std::uint8_t last[16] = {};
    const std::size_t n = aad.size() - off;
    std::memcpy(last, aad.data() + off, n);
    last[n] = 0x80;
    s.x[0] ^= AsLoad(last);
    if (a) s.x[1] ^= AsLoad(last + 8);
    s.Permute(b);
  }
  // Applied even without associated data; it separates that phase from the text, so bytes can't
  // move from one to the other and keep the same tag.
  s.x[4] ^= 1;
}

void Ascon::Finish(State& s, std::uint8_t tag[16]) const {
  // The key goes in right behind the rate words: x[0] and x[1] for k128a, x[0] alone for k128.
  if (kind_ == Kind::k128a) {
    s.x[2] ^= k0_;
    s.x[3] ^= k1_;
  } else {
    s.x[1] ^= k0_;
    s.x[2] ^= k1_;
  }
  s.Permute(12);
  AsStore(tag, s.x[3] ^ k0_);
  AsStore(tag + 8, s.x[4] ^ k1_);
}

void Ascon::Seal(std::uint8_t* out, std::span<const std::uint8_t, 16> nonce, std::span<const std::uint8_t> aad,
                 std::span<const std::uint8_t> plain) const {
  State s;
  Start(s, nonce, aad);
  const bool a = kind_ == Kind::k128a;
  const std::size_t rate = a ? 16 : 8;
  std::size_t off = 0;
  for (; off + rate <= plain.size(); off += rate) {
    // The input word is read before the output at the same offset is written, which is what lets
    // `out` be the plaintext's own storage.
    s.x[0] ^= AsLoad(plain.data() + off);
    AsStore(out + off, s.x[0]);
    if (a) {
      s.x[1] ^= AsLoad(plain.data() + off + 8);
      AsStore(out + off + 8, s.x[1]);
    }
    s.Permute(a ? 8 : 6);
  }
  std::uint8_t last[16] = {}, c[16];
  const std::size_t n = plain.size() - off;
  std::memcpy(last, plain.data() + off, n);
  // Runs even when the text fills its blocks exactly; then n is 0 and no ciphertext byte comes
  // out. No Permute follows, as Finish does its own.
  last[n] = 0x80;
  s.x[0] ^= AsLoad(last);
  AsStore(c, s.x[0]);
  if (a) {
    s.x[1] ^= AsLoad(last + 8);
    AsStore(c + 8, s.x[1]);
  }
  std::memcpy(out + off, c, n);
  Finish(s, out + plain.size());
}

bool Ascon::Open(std::uint8_t* out, std::span<const std::uint8_t, 16> nonce, std::span<const std::uint8_t> aad,
                 std::span<const std::uint8_t> sealed) const {
  if (sealed.size() < 16) return false;
  const auto body = sealed.first(sealed.size() - 16);
  // Decrypts into a scratch buffer, so `out` receives nothing until the tag has matched.
  std::vector<std::uint8_t> plain(body.size());
  State s;
  Start(s, nonce, aad);
  const bool a = kind_ == Kind::k128a;
  const std::size_t rate = a ? 16 : 8;
  std::size_t off = 0;
  for (; off + rate <= body.size(); off += rate) {
    const std::uint64_t c0 = AsLoad(body.data() + off);
    AsStore(plain.data() + off, s.x[0] ^ c0);
    // The state takes on the ciphertext word, the same value Seal left there, so both sides
    // compute the same tag.
    s.x[0] = c0;
    if (a) {
      const std::uint64_t c1 = AsLoad(body.data() + off + 8);
      AsStore(plain.data() + off + 8, s.x[1] ^ c1);
      s.x[1] = c1;
    }
    s.Permute(a ? 8 : 6);
  }
  // The last partial block: its ciphertext bytes replace the state's, the
  // padding goes in behind them.
  const std::size_t n = body.size() - off;
  std::uint8_t ks[16];
  AsStore(ks, s.x[0]);
  AsStore(ks + 8, s.x[1]);
  std::uint8_t block[16];
  std::memcpy(block, ks, 16);
  for (std::size_t i = 0; i < n; ++i) {
    plain[off + i] = body[off + i] ^ ks[i];
    block[i] = body[off + i];
  }
  // Bytes from n on keep the state's own value, as if XORed with zero padding; only the marker bit
  // is flipped, matching Seal.
  block[n] ^= 0x80;
  s.x[0] = AsLoad(block);
  if (a) s.x[1] = AsLoad(block + 8);
  std::uint8_t tag[16];
  Finish(s, tag);
  // Constant-time comparison, so timing doesn't show how many tag bytes agreed.
  if (sodium_memcmp(tag, sealed.data() + body.size(), 16) != 0) {
    sodium_memzero(plain.data(), plain.size());
    return false;
  }
  if (!plain.empty()) std::memcpy(out, plain.data(), plain.size());
  return true;
}

}  // namespace zentra::common::crypto
