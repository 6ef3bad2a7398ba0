/*
 * Enciphers a message together with a run of zero bytes as one wide block, so that any change to
 * the result disturbs those zeros on the way back. Hash folds nonce, associated data and expansion
 * length into delta, which tweaks all later steps. Encipher then sends inputs under 32 bytes to
 * Tiny, a Feistel network, and longer ones to Core; an empty message has nothing to encipher and
 * gets Prf output instead. All of them draw on E, whose offsets come from multiples of the key
 * parts tabled in the constructor.
 */
#include "common/crypto/aez.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace zentra::common::crypto {
namespace {

Block16 AzXor(const Block16& a, const Block16& b) {
  Block16 r;
  for (int i = 0; i < 16; ++i) r[i] = a[i] ^ b[i];
  return r;
}

// 2·x in GF(2^128), the block read big-endian.
Block16 AzDouble(const Block16& x) {
  Block16 r;
  for (int i = 0; i < 15; ++i) r[i] = static_cast<std::uint8_t>(x[i] << 1 | x[i + 1] >> 7);
  // The bit shifted out at the top returns as 0x87 in the last byte: a block of 0x80 followed by
  // zeros doubles to 0x87 in byte 15.
  r[15] = static_cast<std::uint8_t>(x[15] << 1 ^ ((x[0] >> 7) * 0x87));
  return r;
}

// k·x for a small k.
Block16 AzMul(std::size_t k, Block16 x) {
  Block16 r{};
  // Double-and-add: x is doubled once per bit of k, so k = 6 gives 4x ^ 2x, and k = 0 gives the
  // zero block.
  for (; k != 0; k >>= 1, x = AzDouble(x)) {
    if (k & 1) r = AzXor(r, x);
  }
  return r;
}

// `n` bytes (fewer than 16), then the bit 1, then zeros.
Block16 AzPad(const std::uint8_t* p, std::size_t n) {
  Block16 r{};
  std::memcpy(r.data(), p, n);
  r[n] = 0x80;
  return r;
}

Block16 AzLoad(const std::uint8_t* p) {
  Block16 r;
  std::memcpy(r.data(), p, 16);
  return r;
}

// Bit `k` (0 the most significant of byte 0) of a byte string.
int AzBit(const std::uint8_t* p, std::size_t k) { return p[k / 8] >> (7 - k % 8) & 1; }
void AzSetBit(std::uint8_t* p, std::size_t k, int v) {
  const auto m = static_cast<std::uint8_t>(0x80 >> (k % 8));
  p[k / 8] = static_cast<std::uint8_t>(v ? p[k / 8] | m : p[k / 8] & ~m);
}

}  // namespace

Aez::Aez(std::span<const std::uint8_t> key) {
  std::uint8_t k[kKeySize];
  if (key.size() == kKeySize) {
    std::memcpy(k, key.data(), kKeySize);
  } else {
    crypto_generichash(k, kKeySize, key.data(), key.size(), nullptr, 0);
  }
  std::memcpy(i_.data(), k, 16);
  std::memcpy(j_.data(), k + 16, 16);
  std::memcpy(l_.data(), k + 32, 16);
  sodium_memzero(k, sizeof k);
  // E looks these small multiples up for nearly each block, so they are computed once here.
  for (std::size_t m = 0; m < 8; ++m) {
    j_mul_[m] = AzMul(m, j_);
    l_mul_[m] = AzMul(m, l_);
  }
  i_pow_[0] = i_;
  for (std::size_t n = 1; n < i_pow_.size(); ++n) i_pow_[n] = AzDouble(i_pow_[n - 1]);
}

Aez::~Aez() {
  // Wiping the whole object works because it holds nothing but byte arrays; a member that owns
  // memory would be broken by it.
  sodium_memzero(this, sizeof *this);
}

// The tweakable block cipher: ten rounds under I, J, L for j = -1, else four
// rounds under J, I, L, 0 after the offset jJ ^ 2^ceil(i/8) I ^ (i mod 8) L.
Block16 Aez::E(int j, std::size_t i, const Block16& x) const {
  if (j < 0) {
    // The index only shifts the input by a multiple of L, and the key parts then repeat in the
    // order I, J, L over the ten rounds.
    Block16 s = AzXor(x, i < 8 ? l_mul_[i] : AzMul(i, l_));
    const Block16* keys[3] = {&i_, &j_, &l_};
    for (int r = 0; r < 10; ++r) s = AesRound(s, *keys[r % 3]);
    return s;
  }
  const std::size_t doublings = (i + 7) / 8;
  Block16 ii;
  if (doublings < i_pow_.size()) {
    ii = i_pow_[doublings];
  } else {
    ii = i_pow_.back();
    for (std::size_t n = i_pow_.size() - 1; n < doublings; ++n) ii = AzDouble(ii);
  }
  const auto ju = static_cast<std::size_t>(j);
  const Block16 jj = ju < 8 ? j_mul_[ju] : AzMul(ju, j_);
  Block16 s = AzXor(AzXor(x, jj), AzXor(ii, l_mul_[i % 8]));
  s = AesRound(s, j_);
  s = AesRound(s, i_);
  s = AesRound(s, l_);
  // The last round takes a zero key, so nothing is XORed in after it.
  return AesRound(s, Block16{});
}

// XORs one E output per block, with j naming the source: 3 for the length, 4 for the nonce, 5 and
// up for the strings in order. The same bytes in another string therefore count differently.
Block16 Aez::Hash(std::span<const std::uint8_t> nonce, const Strings& ad, std::size_t tau_bits) const {
  Block16 tau{};
  for (int b = 0; b < 4; ++b) tau[15 - b] = static_cast<std::uint8_t>(tau_bits >> (8 * b));
  Block16 sum = E(3, 1, tau);
  auto absorb = [&](int j, std::span<const std::uint8_t> s) {
    std::size_t i = 1, off = 0;
    for (; s.size() - off >= 16; off += 16, ++i) sum = AzXor(sum, E(j, i, AzLoad(s.data() + off)));
    // Index 0 is kept for the padded tail, full blocks counting from 1, so a padded block cannot
    // pass for a full one. An empty string still adds a padded block and so differs from no string
    // at all.
    if (s.empty() || off < s.size()) sum = AzXor(sum, E(j, 0, AzPad(s.data() + off, s.size() - off)));
  };
  absorb(4, nonce);
  for (std::size_t k = 0; k < ad.size(); ++k) absorb(static_cast<int>(5 + k), ad[k]);
  return sum;
}

std::vector<std::uint8_t> Aez::Prf(const Block16& delta, std::size_t size) const {
  std::vector<std::uint8_t> out(size);
  Block16 ctr{};
  for (std::size_t off = 0; off < size; off += 16) {
    const Block16 b = E(-1, 3, AzXor(delta, ctr));
    std::memcpy(out.data() + off, b.data(), std::min<std::size_t>(16, size - off));
    // Adds 1 to a big-endian counter, going on to the next byte only when the current one wraps to
    // 0.
    for (int k = 15; k >= 0 && ++ctr[k] == 0; --k) {
    }
  }
  return out;
}

// Balanced Feistel network on two halves of n bits, for 1 to 31 bytes; a half may end inside a
// byte, as with k = 1 and n = 4. Working on the copy c lets in and out be the same memory.
void Aez::Tiny(const Block16& delta, std::span<const std::uint8_t> in, std::uint8_t* out, bool decipher) const {
  const std::size_t k = in.size(), n = 4 * k;  // half of the bits
  // The shorter the input, the more rounds it gets.
  const int rounds = k == 1 ? 24 : k == 2 ? 16 : k < 16 ? 10 : 8;
  const int j = k >= 16 ? 6 : 7;
  std::uint8_t c[32] = {};
  std::memcpy(c, in.data(), k);
  // The step on the first bit, its own inverse, comes last when enciphering.
  auto first_bit = [&] {
    if (k >= 16) return;
    Block16 t{};
    std::memcpy(t.data(), c, k);
    // Forces the bit that is about to change to 1 before hashing, so both directions compute the
    // same e and the XOR undoes itself.
    t[0] |= 0x80;
    const Block16 e = E(0, 3, AzXor(delta, t));
    c[0] ^= e[0] & 0x80;
  };
  if (decipher) first_bit();
  Block16 l{}, r{};
  for (std::size_t b = 0; b < n; ++b) {
    AzSetBit(l.data(), b, AzBit(c, b));
    AzSetBit(r.data(), b, AzBit(c, n + b));
  }
  for (int step = 0; step < rounds; ++step) {
    // Deciphering runs the same network with the round numbers counted down.
    const int round = decipher ? rounds - 1 - step : step;
    Block16 t = r;
    // A 1 bit marks the end of the half, and the round number goes into the last byte. They never
    // overlap: at k = 31 the mark is bit 124 (0x08 of byte 15), and the rounds there are only 0 to
    // 7.
    AzSetBit(t.data(), n, 1);
    t[15] ^= static_cast<std::uint8_t>(round);
    const Block16 f = E(0, static_cast<std::size_t>(j), AzXor(delta, t));
    Block16 next = AzXor(l, f);
    // Bits past the half are cleared so that they cannot leak into the next round's input.
    for (std::size_t b = n; b < 128; ++b) AzSetBit(next.data(), b, 0);
    l = r;
    r = next;
  }
  // The halves are written back swapped, which is what makes the reversed round order an exact
  // inverse.
  for (std::size_t b = 0; b < n; ++b) {
    AzSetBit(c, b, AzBit(r.data(), b));
    AzSetBit(c, n + b, AzBit(l.data(), b));
  }
  if (!decipher) first_bit();
  std::memcpy(out, c, k);
  sodium_memzero(c, sizeof c);
}

void Aez::Core(const Block16& delta, std::span<const std::uint8_t> in, std::uint8_t* out, bool decipher) const {
  // Splits the input into m pairs of blocks, d left-over bytes and a final 32 bytes. A length of
  // 100 gives m = 2 and d = 4, with the left-over at 64 and the last two blocks at 68 and 84.
  const std::size_t len = in.size(), m = (len - 32) / 32, d = (len - 32) % 32;
  const std::uint8_t* uv = in.data() + 32 * m;
  const Block16 in_x = AzLoad(in.data() + len - 32), in_y = AzLoad(in.data() + len - 16);
  std::vector<Block16> w(m), xs(m);
  Block16 x{};
  for (std::size_t p = 0; p < m; ++p) {
    const Block16 a = AzLoad(in.data() + 32 * p), b = AzLoad(in.data() + 32 * p + 16);
    // First pass: reads all pairs into w and xs and sums xs into x before any output is written,
    // which allows in-place use.
    w[p] = AzXor(a, E(1, p + 1, b));
    xs[p] = AzXor(b, E(0, 0, w[p]));
    x = AzXor(x, xs[p]);
  }
  if (d > 0 && d < 16) {
    x = AzXor(x, E(0, 4, AzPad(uv, d)));
  } else if (d >= 16) {
    x = AzXor(x, AzXor(E(0, 4, AzLoad(uv)), E(0, 5, AzPad(uv + 16, d - 16))));
  }
  // Deciphering is the same computation with these two indexes exchanged; sx and sy then trade
  // places and s comes out the same.
  const int first = decipher ? 2 : 1, second = decipher ? 1 : 2;
  const Block16 sx = AzXor(AzXor(in_x, delta), AzXor(x, E(0, first, in_y)));
  const Block16 sy = AzXor(in_y, E(-1, static_cast<std::size_t>(first), sx));
  const Block16 s = AzXor(sx, sy);
  Block16 y{};
  for (std::size_t p = 0; p < m; ++p) {
    // Second pass: s depends on the whole input, so through sp each pair does too. The steps
    // mirror the first pass, and y gathers what x will be when the output is deciphered.
    const Block16 sp = E(2, p + 1, s);
    const Block16 yi = AzXor(w[p], sp), zi = AzXor(xs[p], sp);
    const Block16 c2 = AzXor(yi, E(0, 0, zi));
    const Block16 c1 = AzXor(zi, E(1, p + 1, c2));
    std::memcpy(out + 32 * p, c1.data(), 16);
    std::memcpy(out + 32 * p + 16, c2.data(), 16);
    y = AzXor(y, yi);
  }
  std::uint8_t* ouv = out + 32 * m;
  if (d > 0) {
    const Block16 eu = E(-1, 4, s);
    for (std::size_t b = 0; b < std::min<std::size_t>(d, 16); ++b) ouv[b] = uv[b] ^ eu[b];
    // The left-over is summed again from its output bytes, with the same indexes and padding as
    // the input side used for x.
    if (d < 16) {
      y = AzXor(y, E(0, 4, AzPad(ouv, d)));
    } else {
      const Block16 ev = E(-1, 5, s);
      for (std::size_t b = 16; b < d; ++b) ouv[b] = uv[b] ^ ev[b - 16];
      y = AzXor(y, AzXor(E(0, 4, AzLoad(ouv)), E(0, 5, AzPad(ouv + 16, d - 16))));
    }
  }
  const Block16 out_y = AzXor(sx, E(-1, static_cast<std::size_t>(second), sy));
  const Block16 out_x = AzXor(AzXor(sy, delta), AzXor(y, E(0, second, out_y)));
  std::memcpy(out + len - 32, out_x.data(), 16);
  std::memcpy(out + len - 16, out_y.data(), 16);
}

void Aez::Encipher(const Block16& delta, std::span<const std::uint8_t> in, std::uint8_t* out, bool decipher) const {
  if (in.size() < 32) {
    Tiny(delta, in, out, decipher);
  } else {
    Core(delta, in, out, decipher);
  }
}

std::vector<std::uint8_t> Aez::Encrypt(std::span<const std::uint8_t> nonce, const Strings& ad, std::size_t tau,
                                       std::span<const std::uint8_t> plain) const {
  const Block16 delta = Hash(nonce, ad, 8 * tau);
  // Encipher needs at least one message byte, so here the authenticator alone is the output, tau
  // bytes long.
  if (plain.empty()) return Prf(delta, tau);
  std::vector<std::uint8_t> x(plain.size() + tau);
  std::memcpy(x.data(), plain.data(), plain.size());
  // The vector's tail is already zero, and those tau zeros are what Decrypt looks for.
  Encipher(delta, x, x.data(), false);
  return x;
}

std::optional<std::vector<std::uint8_t>> Aez::Decrypt(std::span<const std::uint8_t> nonce, const Strings& ad,
                                                      std::size_t tau, std::span<const std::uint8_t> sealed) const {
  if (sealed.size() < tau) return std::nullopt;
  const Block16 delta = Hash(nonce, ad, 8 * tau);
  // Nothing but an authenticator means an empty message, to be compared with the Prf output
  // Encrypt would have given.
  if (sealed.size() == tau) {
    const auto want = Prf(delta, tau);
    if (tau != 0 && sodium_memcmp(want.data(), sealed.data(), tau) != 0) return std::nullopt;
    return std::vector<std::uint8_t>{};
  }
  std::vector<std::uint8_t> x(sealed.size());
  Encipher(delta, sealed, x.data(), true);
  const std::size_t size = sealed.size() - tau;
  // The zeros must come back in full. With tau 0 there are none to check; otherwise a failure
  // wipes the deciphered bytes before returning.
  if (tau != 0 && !sodium_is_zero(x.data() + size, tau)) {
    sodium_memzero(x.data(), x.size());
    return std::nullopt;
  }
  x.resize(size);
  return x;
}

void Aez::Seal(std::uint8_t* out, std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
               std::span<const std::uint8_t> plain) const {
  Strings ad;
  if (!aad.empty()) ad.push_back(aad);
  const auto sealed = Encrypt(nonce, ad, kTagSize, plain);
  // Writes plain.size() + 16 bytes. Encrypt has finished in its own vector by now, so out may
  // overlap plain.
  std::memcpy(out, sealed.data(), sealed.size());
}

bool Aez::Open(std::uint8_t* out, std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
               std::span<const std::uint8_t> sealed) const {
  Strings ad;
  if (!aad.empty()) ad.push_back(aad);
  auto plain = Decrypt(nonce, ad, kTagSize, sealed);
  // out is left untouched on failure.
  if (!plain) return false;
  if (!plain->empty()) std::memcpy(out, plain->data(), plain->size());
  // The caller has its copy, so the temporary one is wiped.
  sodium_memzero(plain->data(), plain->size());
  return true;
}

}  // namespace zentra::common::crypto
