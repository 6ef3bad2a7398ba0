/*
 * Computes GHASH and builds GCM on it for a block cipher passed in as a function. A Ghash object
 * precomputes multiples of H, then folds each 16-byte block into its running value and multiplies
 * by H. GcmMode gets H by encrypting a zero block once and reuses it for every message. Seal
 * encrypts and then authenticates the ciphertext; Open authenticates first and decrypts only on a
 * match.
 */
#include "common/crypto/ghash.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace zentra::common::crypto {

// Shift-and-add multiplication: v holds y times x to the power i, and is added to z where bit i of
// x is set. Bit 0 is the top bit of byte 0, so an x of 0x80 followed by zeros returns y unchanged.
GhashBlock GhashMul(const GhashBlock& x, const GhashBlock& y) {
  GhashBlock z{}, v = y;
  for (int i = 0; i < 128; ++i) {
    if (x[i / 8] >> (7 - i % 8) & 1) {
      for (int b = 0; b < 16; ++b) z[b] ^= v[b];
    }
    const bool lsb = v[15] & 1;
    for (int b = 15; b > 0; --b) v[b] = static_cast<std::uint8_t>(v[b] >> 1 | v[b - 1] << 7);
    v[0] >>= 1;
    if (lsb) v[0] ^= 0xe1;
  }
  return z;
}

namespace {

// Corrections for the four bits that drop off the low end in one 4-bit shift, placed in the top 16
// bits. Entries combine by XOR: 0x1C20 ^ 0x3840 = 0x2460 is entry 3.
constexpr std::uint64_t kGhashRem[16] = {
    0x0000ULL << 48, 0x1C20ULL << 48, 0x3840ULL << 48, 0x2460ULL << 48, 0x7080ULL << 48, 0x6CA0ULL << 48,
    0x48C0ULL << 48, 0x54E0ULL << 48, 0xE100ULL << 48, 0xFD20ULL << 48, 0xD940ULL << 48, 0xC560ULL << 48,
    0x9180ULL << 48, 0x8DA0ULL << 48, 0xA9C0ULL << 48, 0xB5E0ULL << 48};

std::uint64_t GhLoad64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

Ghash::Ghash(const GhashBlock& h) {
  std::uint64_t vh = GhLoad64(h.data()), vl = GhLoad64(h.data() + 8);
  hi_[0] = lo_[0] = 0;
  // The top bit of a nibble is the lowest power, so entry 8 is H itself and entries 4, 2 and 1 are
  // H shifted one, two and three times. The low half moves first because it takes a bit from the
  // unshifted high half.
  for (int i = 8; i >= 1; i >>= 1) {
    hi_[i] = vh, lo_[i] = vl;
    const std::uint64_t t = 0xe100000000000000ULL & (0 - (vl & 1));
    vl = vh << 63 | vl >> 1;
    vh = vh >> 1 ^ t;
  }
  // The other entries are sums of those four: entry 6 is entry 4 xor entry 2.
  for (int i = 2; i < 16; i <<= 1) {
    for (int j = 1; j < i; ++j) hi_[i + j] = hi_[i] ^ hi_[j], lo_[i + j] = lo_[i] ^ lo_[j];
  }
}

// Works from the last nibble to the first, shifting the sum by four bits before adding each table
// entry. Odd n selects the low half of byte n / 2. The first pass skips the shift, as the sum is
// still zero. y_ is replaced only after all its nibbles are read.
void Ghash::MulH() {
  std::uint64_t zh = 0, zl = 0;
  for (int n = 31; n >= 0; --n) {
    const int nib = n % 2 ? y_[n / 2] & 0xf : y_[n / 2] >> 4;
    if (n != 31) {
      const auto rem = static_cast<int>(zl & 0xf);
      zl = zh << 60 | zl >> 4;
      zh = zh >> 4 ^ kGhashRem[rem];
    }
    zh ^= hi_[nib], zl ^= lo_[nib];
  }
  for (int i = 0; i < 8; ++i) {
    y_[i] = static_cast<std::uint8_t>(zh >> (56 - 8 * i));
    y_[8 + i] = static_cast<std::uint8_t>(zl >> (56 - 8 * i));
  }
}

// A short tail is XORed in as it is, which equals zero padding. Since each call ends on a block
// boundary, associated data and ciphertext need one call each.
void Ghash::Update(std::span<const std::uint8_t> data) {
  for (std::size_t i = 0; i < data.size(); i += 16) {
    const std::size_t n = std::min<std::size_t>(16, data.size() - i);
    for (std::size_t b = 0; b < n; ++b) y_[b] ^= data[i + b];
    MulH();
  }
}

GcmMode::GcmMode(BlockFn encrypt) : encrypt_(std::move(encrypt)) {
  const std::uint8_t zero[16] = {};
  encrypt_(zero, h_.data());
}

GhashBlock GcmMode::Tag(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                        std::span<const std::uint8_t> cipher) const {
  Ghash g(h_);
  g.Update(aad);
  g.Update(cipher);
  std::uint8_t lens[16];
  const std::uint64_t a = aad.size() * 8, c = cipher.size() * 8;
  // Bit lengths, big-endian: 20 bytes of ciphertext are 160 bits, so lens[15] is 0xa0.
  for (int i = 0; i < 8; ++i) {
    lens[7 - i] = static_cast<std::uint8_t>(a >> (8 * i));
    lens[15 - i] = static_cast<std::uint8_t>(c >> (8 * i));
  }
  g.Update(lens);
  std::uint8_t j0[16] = {}, ej0[16];
  std::memcpy(j0, nonce.data(), 12);
  // Counter value 1 belongs to the tag mask; Ctr begins at 2, so the mask never doubles as
  // keystream.
  j0[15] = 1;
  encrypt_(j0, ej0);
  GhashBlock tag = g.Sum();
  for (int i = 0; i < 16; ++i) tag[i] ^= ej0[i];
  return tag;
}

void GcmMode::Ctr(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> in,
                  std::uint8_t* out) const {
  std::uint8_t ctr[16] = {}, ks[16];
  std::memcpy(ctr, nonce.data(), 12);
  std::uint32_t n = 2;  // block 1 masks the tag
  // The counter fills the last four bytes, big-endian. Twenty bytes use counters 2 and 3, with
  // four bytes of the second keystream block.
  for (std::size_t off = 0; off < in.size(); off += 16, ++n) {
    ctr[12] = static_cast<std::uint8_t>(n >> 24);
    ctr[13] = static_cast<std::uint8_t>(n >> 16);
    ctr[14] = static_cast<std::uint8_t>(n >> 8);
    ctr[15] = static_cast<std::uint8_t>(n);
    encrypt_(ctr, ks);
    const std::size_t take = std::min<std::size_t>(16, in.size() - off);
    for (std::size_t i = 0; i < take; ++i) out[off + i] = in[off + i] ^ ks[i];
  }
}

// The tag is computed over out, so encryption has to be finished first; this also makes sealing in
// place work.
void GcmMode::Seal(std::uint8_t* out, std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                   std::span<const std::uint8_t> plain) const {
  Ctr(nonce, plain, out);
  const GhashBlock tag = Tag(nonce, aad, std::span<const std::uint8_t>(out, plain.size()));
  std::memcpy(out + plain.size(), tag.data(), 16);
}

// Checks the tag over the ciphertext before decrypting, so out is not written when the input is
// shorter than a tag or does not match.
bool GcmMode::Open(std::uint8_t* out, std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                   std::span<const std::uint8_t> sealed) const {
  if (sealed.size() < 16) return false;
  const auto body = sealed.first(sealed.size() - 16);
  const GhashBlock tag = Tag(nonce, aad, body);
  if (sodium_memcmp(tag.data(), sealed.data() + body.size(), 16) != 0) return false;
  Ctr(nonce, body, out);
  return true;
}

}  // namespace zentra::common::crypto
