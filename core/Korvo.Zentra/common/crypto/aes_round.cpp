/*
 * Computes a single AES round in two interchangeable ways that give the same bytes. AesRound asks
 * once whether the processor has the AES instructions and then takes either the intrinsic or the
 * table-based form. The portable form relies on an S-box built at first use.
 */
#include "common/crypto/aes_round.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ZENTRA_AESNI 1
#endif

namespace zentra::common::crypto {
namespace {

// The AES S-box, computed once: the multiplicative inverse in GF(2^8) and the
// affine map.
struct SBox {
  // The loop reaches all 255 non-zero indexes before p returns to 1; zero has no inverse and is
  // set after it. On the first pass p is 3 and q is 0xF6, giving s[3] = 0x7B.
  std::uint8_t s[256];
  SBox() {
    std::uint8_t p = 1, q = 1;
    do {
      // p runs over the multiplicative group (times 3), q over its inverses
      // (divided by 3).
      p = static_cast<std::uint8_t>(p ^ (p << 1) ^ (p & 0x80 ? 0x1B : 0));
      q ^= static_cast<std::uint8_t>(q << 1);
      q ^= static_cast<std::uint8_t>(q << 2);
      q ^= static_cast<std::uint8_t>(q << 4);
      if (q & 0x80) q ^= 0x09;
      const auto rot = [](std::uint8_t x, int n) { return static_cast<std::uint8_t>(x << n | x >> (8 - n)); };
      s[p] = static_cast<std::uint8_t>(q ^ rot(q, 1) ^ rot(q, 2) ^ rot(q, 3) ^ rot(q, 4) ^ 0x63);
    } while (p != 1);
    s[0] = 0x63;
  }
};

const SBox& TheSBox() {
  // A function-local static is built on first call, and C++ makes that safe across threads.
  static const SBox box;
  return box;
}

// Doubles in GF(2^8): a bit shifted out of the top is folded back as 0x1B, so 0x80 becomes 0x1B.
inline std::uint8_t Xtime(std::uint8_t x) { return static_cast<std::uint8_t>(x << 1 ^ (x & 0x80 ? 0x1B : 0)); }

#ifdef ZENTRA_AESNI
// The target attribute allows AES instructions in this function alone, so it may run only after
// CpuHasAes has said yes. Unaligned loads are used because Block16 promises no 16-byte alignment.
__attribute__((target("aes,sse2"))) Block16 AesRoundNi(const Block16& in, const Block16& rk) {
  const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data()));
  const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk.data()));
  Block16 out;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), _mm_aesenc_si128(s, k));
  return out;
}

bool CpuHasAes() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  return (c & bit_AES) != 0;
}
#endif

}  // namespace

Block16 AesRoundPortable(const Block16& in, const Block16& rk) {
  const auto& sb = TheSBox().s;
  Block16 t;
  // SubBytes and ShiftRows: byte (row r, column c) comes from column c + r.
  for (int c = 0; c < 4; ++c) {
    // For example, row 2 of column 3 (t[14]) comes from column 5 mod 4 = 1, that is in[6].
    for (int r = 0; r < 4; ++r) t[4 * c + r] = sb[in[4 * ((c + r) % 4) + r]];
  }
  Block16 out;
  for (int c = 0; c < 4; ++c) {
    const std::uint8_t* a = &t[4 * c];
    const std::uint8_t all = a[0] ^ a[1] ^ a[2] ^ a[3];
    for (int r = 0; r < 4; ++r) {
      // MixColumns without a multiply by 3: a[r] ^ all leaves the other three bytes, and Xtime
      // adds twice a[r] and twice its neighbour, which makes 2a[r] ^ 3a[r+1] ^ a[r+2] ^ a[r+3].
      out[4 * c + r] = static_cast<std::uint8_t>(a[r] ^ all ^ Xtime(a[r] ^ a[(r + 1) % 4]) ^ rk[4 * c + r]);
    }
  }
  return out;
}

bool AesRoundHasHardware() {
#ifdef ZENTRA_AESNI
  static const bool has = CpuHasAes();
  return has;
#else
  return false;
#endif
}

Block16 AesRound(const Block16& in, const Block16& rk) {
#ifdef ZENTRA_AESNI
  if (AesRoundHasHardware()) return AesRoundNi(in, rk);
#endif
  return AesRoundPortable(in, rk);
}

}  // namespace zentra::common::crypto
