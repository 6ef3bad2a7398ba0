/*
 * Encrypts and decrypts 16-byte blocks with Twofish, doing the key-dependent work once in the
 * constructor. That work fills 40 subkeys in k_ and four 256-entry tables in s_, whose entries
 * already combine the S-box chain with the MDS column, so G() is four lookups joined by XOR. Both
 * block methods run 16 Feistel rounds on these: k_[0..3] whiten the plaintext side, k_[4..7] the
 * ciphertext side, and k_[8..39] supply two words per round.
 */
#include "common/crypto/twofish.h"

#include <algorithm>
#include <bit>

namespace zentra::common::crypto {
namespace {

// The 4-bit tables of the fixed permutations q0 and q1.
constexpr std::uint8_t kQt[2][4][16] = {
    {{8, 1, 7, 13, 6, 15, 3, 2, 0, 11, 5, 9, 14, 12, 10, 4},
     {14, 12, 11, 8, 1, 2, 3, 5, 15, 4, 10, 6, 7, 0, 9, 13},
     {11, 10, 5, 14, 6, 13, 9, 0, 12, 8, 15, 3, 2, 4, 7, 1},
     {13, 7, 15, 4, 1, 2, 6, 14, 9, 11, 3, 0, 8, 5, 12, 10}},
    {{2, 8, 11, 13, 15, 7, 6, 14, 3, 1, 9, 4, 0, 10, 12, 5},
     {1, 14, 2, 11, 4, 12, 3, 7, 6, 13, 10, 5, 15, 9, 0, 8},
     {4, 12, 7, 5, 1, 6, 9, 10, 0, 14, 13, 8, 2, 11, 3, 15},
     {11, 9, 5, 1, 12, 3, 13, 14, 6, 4, 7, 15, 2, 0, 8, 10}},
};

constexpr std::uint8_t kMds[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B}, {0x5B, 0xEF, 0xEF, 0x01}, {0xEF, 0x5B, 0x01, 0xEF}, {0xEF, 0x01, 0xEF, 0x5B}};
constexpr std::uint8_t kRs[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                                    {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                                    {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                                    {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};

// Multiplies in GF(2^8) by shift and XOR. `poly` includes bit 8, so one XOR both clears the
// overflow and reduces: with 0x169, 0x80 times 2 shifts to 0x100 and becomes 0x69. The MDS and RS
// products use different polynomials, so the caller must pass the right one.
std::uint8_t TwofishGfMul(std::uint8_t a, std::uint8_t b, unsigned poly) {
  unsigned x = a, r = 0;
  while (b != 0) {
    if (b & 1) r ^= x;
    b >>= 1;
    x <<= 1;
    if (x & 0x100) x ^= poly;
  }
  return static_cast<std::uint8_t>(r);
}

// Splits the byte into two 4-bit halves and mixes them twice, each time followed by table lookups.
// For q0 and x = 0 the halves go 0, 0, then 8, 14 from the tables, then 6, 15 after mixing, then
// 9, 10, giving 0xA9.
std::uint8_t TwofishQ(int which, std::uint8_t x) {
  const auto& t = kQt[which];
  auto ror4 = [](unsigned v) { return ((v >> 1) | (v << 3)) & 15; };
  unsigned a = x >> 4, b = x & 15;
  // The mask keeps just the lowest bit of `a` from 8 * a, moved to bit 3: a = 3 gives 24, masked
  // to 8.
  unsigned a1 = a ^ b, b1 = (a ^ ror4(b) ^ (8 * a)) & 15;
  unsigned a2 = t[0][a1], b2 = t[1][b1];
  unsigned a3 = a2 ^ b2, b3 = (a2 ^ ror4(b2) ^ (8 * a2)) & 15;
  unsigned a4 = t[2][a3], b4 = t[3][b3];
  return static_cast<std::uint8_t>(16 * b4 + a4);
}

struct TwofishQTables {
  std::uint8_t q[2][256];
  TwofishQTables() {
    for (int w = 0; w < 2; ++w)
      for (int x = 0; x < 256; ++x) q[w][x] = TwofishQ(w, static_cast<std::uint8_t>(x));
  }
};
const TwofishQTables& Qs() {
  // Built on first use, and C++ guarantees that concurrent first calls initialize it once.
  static const TwofishQTables t;
  return t;
}

std::uint8_t TwofishByte(std::uint32_t w, int i) { return static_cast<std::uint8_t>(w >> (8 * i)); }

// Byte `i` of h's input through the key-dependent chain of q-boxes.
std::uint8_t TwofishChain(int i, std::uint8_t y, const std::uint32_t* l, int k) {
  const auto& q = Qs().q;
  // Which q-box each stage takes, by byte position: stage 4, 3, then the
  // last three.
  static constexpr int kStage4[4] = {1, 0, 0, 1};
  static constexpr int kStage3[4] = {1, 1, 0, 0};
  static constexpr int kStage2[4] = {0, 1, 0, 1};
  static constexpr int kStage1[4] = {0, 0, 1, 1};
  static constexpr int kStage0[4] = {1, 0, 1, 0};
  // Longer keys enter at earlier stages: k = 4 runs all five lookups, k = 3 skips the first and k
  // = 2 the first two. Key words are used from the highest index down to l[0].
  if (k == 4) y = q[kStage4[i]][y] ^ TwofishByte(l[3], i);
  if (k >= 3) y = q[kStage3[i]][y] ^ TwofishByte(l[2], i);
  y = q[kStage2[i]][y] ^ TwofishByte(l[1], i);
  y = q[kStage1[i]][y] ^ TwofishByte(l[0], i);
  return q[kStage0[i]][y];
}

// Column `i` of the MDS matrix times `y`, as a word.
std::uint32_t TwofishMdsColumn(int i, std::uint8_t y) {
  std::uint32_t z = 0;
  for (int r = 0; r < 4; ++r) z |= std::uint32_t{TwofishGfMul(kMds[r][i], y, 0x169)} << (8 * r);
  return z;
}

std::uint32_t TwofishH(std::uint32_t x, const std::uint32_t* l, int k) {
  std::uint32_t z = 0;
  for (int i = 0; i < 4; ++i) z ^= TwofishMdsColumn(i, TwofishChain(i, TwofishByte(x, i), l, k));
  return z;
}

std::uint32_t TwofishLoad(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
void TwofishStore(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

Twofish::Twofish(std::span<const std::uint8_t> key) {
  // A 20-byte key becomes 24 bytes with four zero bytes at the end, a 40-byte key loses its last
  // 8, and an empty one becomes 16 zero bytes. k then counts the 8-byte groups: 2, 3 or 4.
  const std::size_t n = key.size() <= 16 ? 16 : key.size() <= 24 ? 24 : 32;
  std::uint8_t m[32] = {};
  std::copy_n(key.begin(), std::min(key.size(), n), m);
  const int k = static_cast<int>(n / 8);
  std::uint32_t me[4], mo[4], s[4];
  for (int i = 0; i < k; ++i) {
    me[i] = TwofishLoad(m + 8 * i);
    mo[i] = TwofishLoad(m + 8 * i + 4);
    std::uint32_t w = 0;
    for (int r = 0; r < 4; ++r) {
      std::uint8_t acc = 0;
      // One row of the RS matrix times the group's eight key bytes gives one byte, so each group
      // shrinks to a 4-byte S-box word.
      for (int c = 0; c < 8; ++c) acc ^= TwofishGfMul(kRs[r][c], m[8 * i + c], 0x14D);
      w |= std::uint32_t{acc} << (8 * r);
    }
    // The S-box key words go in the reverse order.
    s[k - 1 - i] = w;
  }
  // Multiplying by rho copies a small index into all four bytes: 6 becomes 0x06060606. The largest
  // index, 39, still fits in a byte, so nothing carries over.
  constexpr std::uint32_t rho = 0x01010101;
  for (std::uint32_t i = 0; i < 20; ++i) {
    const std::uint32_t a = TwofishH(2 * i * rho, me, k);
    const std::uint32_t b = std::rotl(TwofishH((2 * i + 1) * rho, mo, k), 8);
    k_[2 * i] = a + b;
    k_[2 * i + 1] = std::rotl(a + 2 * b, 9);
  }
  // Tabulates every byte value at each position with the S-box words in s, not with me or mo,
  // which serve the subkeys alone.
  for (int i = 0; i < 4; ++i)
    for (int x = 0; x < 256; ++x) s_[i][x] = TwofishMdsColumn(i, TwofishChain(i, static_cast<std::uint8_t>(x), s, k));
}

std::uint32_t Twofish::G(std::uint32_t x) const {
  return s_[0][x & 0xff] ^ s_[1][(x >> 8) & 0xff] ^ s_[2][(x >> 16) & 0xff] ^ s_[3][x >> 24];
}

void Twofish::EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const {
  std::uint32_t r[4];
  for (int i = 0; i < 4; ++i) r[i] = TwofishLoad(in + 4 * i) ^ k_[i];
  for (int round = 0; round < 16; ++round) {
    const std::uint32_t t0 = G(r[0]), t1 = G(std::rotl(r[1], 8));
    const std::uint32_t f0 = t0 + t1 + k_[2 * round + 8], f1 = t0 + 2 * t1 + k_[2 * round + 9];
    // The two halves rotate differently: n2 after its XOR, n3 before it. DecryptBlock mirrors
    // this, so the two must change together.
    const std::uint32_t n2 = std::rotr(r[2] ^ f0, 1), n3 = std::rotl(r[3], 1) ^ f1;
    r[2] = r[0];
    r[3] = r[1];
    r[0] = n2;
    r[1] = n3;
  }
  // Storing r[2], r[3] first undoes the swap made at the end of the last round.
  TwofishStore(out, r[2] ^ k_[4]);
  TwofishStore(out + 4, r[3] ^ k_[5]);
  TwofishStore(out + 8, r[0] ^ k_[6]);
  TwofishStore(out + 12, r[1] ^ k_[7]);
}

void Twofish::DecryptBlock(const std::uint8_t* in, std::uint8_t* out) const {
  std::uint32_t r[4];
  // Puts the ciphertext words back where the last encryption round left them, with the same
  // whitening words.
  r[2] = TwofishLoad(in) ^ k_[4];
  r[3] = TwofishLoad(in + 4) ^ k_[5];
  r[0] = TwofishLoad(in + 8) ^ k_[6];
  r[1] = TwofishLoad(in + 12) ^ k_[7];
  for (int round = 15; round >= 0; --round) {
    // (r0, r1) are the halves the round made; (r2, r3) its input halves.
    const std::uint32_t t0 = G(r[2]), t1 = G(std::rotl(r[3], 8));
    const std::uint32_t f0 = t0 + t1 + k_[2 * round + 8], f1 = t0 + 2 * t1 + k_[2 * round + 9];
    // The round's input halves pass through encryption unchanged, so the same f0 and f1 can be
    // recomputed here and G() needs no inverse.
    const std::uint32_t p2 = std::rotl(r[0], 1) ^ f0, p3 = std::rotr(r[1] ^ f1, 1);
    r[0] = r[2];
    r[1] = r[3];
    r[2] = p2;
    r[3] = p3;
  }
  for (int i = 0; i < 4; ++i) TwofishStore(out + 4 * i, r[i] ^ k_[i]);
}

}  // namespace zentra::common::crypto
