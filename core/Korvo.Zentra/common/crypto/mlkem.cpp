/*
 * Generates ML-KEM-768 and round 3 Kyber768 key pairs, encapsulates a shared secret to a public
 * key and recovers it with the private one. The encryption underneath works on vectors of three
 * polynomials modulo 3329, multiplied in the NTT domain, with matrix and noise expanded from
 * seeds. Message seed and key are hashed into the encryption coins, so decapsulation can decrypt,
 * encrypt again and compare. Encryption must therefore stay deterministic in its inputs.
 */
#include "common/crypto/mlkem.h"

#include <array>
#include <cstdint>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace zentra::common::crypto {

namespace mlkem_detail {

constexpr int kQ = 3329;
constexpr int kK = 3;
// Bits kept per ciphertext coefficient. Three polynomials at 10 bits take 3 * 320 bytes and one at
// 4 bits takes 128, which makes the 1088 bytes of a ciphertext.
constexpr int kDu = 10;
constexpr int kDv = 4;
// 256 coefficients of 12 bits each: 256 * 12 / 8 = 384.
constexpr std::size_t kPolyBytes = 384;

using Poly = std::array<std::int32_t, 256>;
using Vec = std::array<Poly, kK>;

// Reverses the low seven bits, so 1 becomes 64 and 3 becomes 96.
int BitRev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

std::int32_t PowMod(std::int32_t base, int e) {
  std::int64_t r = 1, b = base;
  while (e > 0) {
    if (e & 1) r = r * b % kQ;
    b = b * b % kQ;
    e >>= 1;
  }
  return static_cast<std::int32_t>(r);
}

struct Tables {
  std::array<std::int32_t, 128> zetas;  // 17^BitRev7(i)
  std::array<std::int32_t, 128> gammas;  // 17^(2·BitRev7(i)+1)
  Tables() {
    for (int i = 0; i < 128; ++i) {
      zetas[i] = PowMod(17, BitRev7(i));
      gammas[i] = PowMod(17, 2 * BitRev7(i) + 1);
    }
  }
};
// Built once on first use; initialization of a local static is thread-safe.
const Tables& T() {
  static const Tables t;
  return t;
}

// The % operator keeps the sign of x, so q is added to negative remainders: -1 gives 3328. Results
// lie in 0 to 3328, which Compress and Encode rely on.
std::int32_t Mod(std::int64_t x) {
  auto r = static_cast<std::int32_t>(x % kQ);
  return r < 0 ? r + kQ : r;
}

// Transforms in place and stops at len 2, because q has no 512th root of unity. The result is 128
// pairs, each a polynomial of degree one, which is why MulAcc works on pairs. The seven layers use
// zetas[1] to zetas[127] in order.
void Ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < 256; start += 2 * len) {
      const std::int64_t zeta = T().zetas[i++];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = Mod(zeta * f[j + len]);
        // The upper half is written first, since both lines need the old f[j].
        f[j + len] = Mod(f[j] - t);
        f[j] = Mod(f[j] + t);
      }
    }
  }
}

// Undoes Ntt layer by layer, so it reads the zetas backwards from 127.
void InvNtt(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < 256; start += 2 * len) {
      const std::int64_t zeta = T().zetas[i--];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = f[j];
        f[j] = Mod(t + f[j + len]);
        f[j + len] = Mod(zeta * (f[j + len] - t));
      }
    }
  }
  // The seven layers leave a factor of 128, and 3303 is its inverse: 128 * 3303 = 422784 = 127 *
  // 3329 + 1.
  for (auto& c : f) c = Mod(static_cast<std::int64_t>(c) * 3303);
}

// f·g in the NTT domain, added to `acc`.
void MulAcc(Poly& acc, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; ++i) {
    const std::int64_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    // Each pair is multiplied modulo X^2 - gamma, so the X^2 term a1 * b1 folds into the constant
    // term times gamma.
    acc[2 * i] = Mod(acc[2 * i] + a0 * b0 + Mod(a1 * b1) * static_cast<std::int64_t>(T().gammas[i]));
    acc[2 * i + 1] = Mod(acc[2 * i + 1] + a0 * b1 + a1 * b0);
  }
}

// Hashes a followed by b. A xof_len of 0 selects the digest's fixed size, while a larger value
// asks an extendable function for that many bytes.
std::string Digest(const EVP_MD* md, std::string_view a, std::string_view b = {}, std::size_t xof_len = 0) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  std::string out;
  if (xof_len > 0) {
    out.resize(xof_len);
    EVP_DigestFinalXOF(ctx, reinterpret_cast<unsigned char*>(out.data()), xof_len);
  } else {
    out.resize(static_cast<std::size_t>(EVP_MD_get_size(md)));
    EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), nullptr);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

std::string H(std::string_view a) { return Digest(EVP_sha3_256(), a); }
std::string G(std::string_view a, std::string_view b = {}) { return Digest(EVP_sha3_512(), a, b); }
std::string Shake256(std::string_view a, std::string_view b, std::size_t n) { return Digest(EVP_shake256(), a, b, n); }

// Uniform polynomial in the NTT domain from SHAKE128(ρ‖j‖i). OpenSSL 3.0
// squeezes once, so the stream is drawn long and drawn again longer in the
// rare case it runs short (a longer output starts with the shorter one).
Poly SampleNtt(std::string_view rho, int j, int i) {
  std::string seed(rho);
  seed.push_back(static_cast<char>(j));
  seed.push_back(static_cast<char>(i));
  // 1008 bytes give 672 candidates, of which about 3329 in 4096 are accepted, so 256 are nearly
  // always found in the first pass.
  for (std::size_t len = 168 * 6;; len *= 2) {
    const std::string b = Digest(EVP_shake128(), seed, {}, len);
    Poly a{};
    int n = 0;
    for (std::size_t p = 0; p + 3 <= b.size() && n < 256; p += 3) {
      const int c0 = static_cast<std::uint8_t>(b[p]), c1 = static_cast<std::uint8_t>(b[p + 1]),
                c2 = static_cast<std::uint8_t>(b[p + 2]);
      // Three bytes hold two 12-bit candidates, low bits first: AB CD EF gives 0xDAB and 0xEFC.
      // Values from q upwards are dropped, not reduced, to keep the distribution uniform.
      const int d1 = c0 + 256 * (c1 & 15);
      const int d2 = (c1 >> 4) + 16 * c2;
      if (d1 < kQ) a[n++] = d1;
      if (d2 < kQ && n < 256) a[n++] = d2;
    }
    if (n == 256) return a;
  }
}

// Centered binomial sample with η = 2 from PRF(s, n) = SHAKE256(s‖n, 128).
Poly Cbd2(std::string_view s, std::uint8_t n) {
  const std::string b = Shake256(s, std::string_view(reinterpret_cast<const char*>(&n), 1), 128);
  Poly f{};
  for (int i = 0; i < 256; ++i) {
    auto bit = [&](int k) { return (static_cast<std::uint8_t>(b[k / 8]) >> (k % 8)) & 1; };
    // Four bits make one coefficient, the difference of two bit pairs, so it lies between -2 and
    // 2. Mod stores -1 as 3328.
    const int x = bit(4 * i) + bit(4 * i + 1);
    const int y = bit(4 * i + 2) + bit(4 * i + 3);
    f[i] = Mod(x - y);
  }
  return f;
}

// Appends the coefficients as d-bit values, low bits first. Each must be below 2^d, or its high
// bits would run into the next one. 256 * d is a multiple of 8, so no bits are left over at the
// end.
void Encode(std::string& out, const Poly& f, int d) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto c : f) {
    acc |= static_cast<std::uint32_t>(c) << bits;
    bits += d;
    while (bits >= 8) {
      out.push_back(static_cast<char>(acc & 0xFF));
      acc >>= 8;
      bits -= 8;
    }
  }
}

// Reverses Encode and reads exactly 32 * d bytes, which the caller must supply. With d = 12 a
// value can be as high as 4095, so decoded keys are not necessarily reduced.
Poly Decode(std::string_view in, int d) {
  Poly f{};
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t p = 0;
  for (auto& c : f) {
    while (bits < d) {
      acc |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[p++])) << bits;
      bits += 8;
    }
    c = static_cast<std::int32_t>(acc & ((1u << d) - 1));
    acc >>= d;
    bits -= d;
  }
  return f;
}

std::int32_t Compress(std::int32_t x, int d) {
  // Rounds x * 2^d / q to the nearest integer; the mask wraps 2^d back to 0. With d = 1, 833 to
  // 2496 give 1 and the rest give 0: 3328 first rounds to 2, then wraps.
  return static_cast<std::int32_t>(((static_cast<std::uint64_t>(x) << d) + kQ / 2) / kQ) & ((1 << d) - 1);
}
std::int32_t Decompress(std::int32_t y, int d) {
  return static_cast<std::int32_t>((static_cast<std::uint64_t>(y) * kQ + (1u << (d - 1))) >> d);
}

// The matrix Â, entry [i][j] from SHAKE128(ρ‖j‖i).
std::array<Vec, kK> Matrix(std::string_view rho) {
  std::array<Vec, kK> a;
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) a[i][j] = SampleNtt(rho, j, i);
  return a;
}

// K-PKE.Encrypt.
std::string Encrypt(std::string_view ek, std::string_view m, std::string_view r) {
  Vec t;
  for (int i = 0; i < kK; ++i) t[i] = Decode(ek.substr(kPolyBytes * i, kPolyBytes), 12);
  const auto a = Matrix(ek.substr(kPolyBytes * kK, 32));
  // The counter gives each noise polynomial its own PRF input: 0 to 2 for y, 3 to 5 for e1 and 6
  // for e2. Changing this order changes the ciphertext.
  std::uint8_t n = 0;
  Vec y, e1;
  for (auto& p : y) p = Cbd2(r, n++);
  for (auto& p : e1) p = Cbd2(r, n++);
  const Poly e2 = Cbd2(r, n);
  for (auto& p : y) Ntt(p);
  std::string c;
  for (int i = 0; i < kK; ++i) {
    Poly u{};
    for (int j = 0; j < kK; ++j) MulAcc(u, a[j][i], y[j]);  // Âᵀ
    InvNtt(u);
    for (int k = 0; k < 256; ++k) u[k] = Compress(Mod(u[k] + e1[i][k]), kDu);
    Encode(c, u, kDu);
  }
  Poly v{};
  for (int j = 0; j < kK; ++j) MulAcc(v, t[j], y[j]);
  InvNtt(v);
  // Each message bit becomes a coefficient, 0 for 0 and 1665 for 1. That is about half of q, which
  // leaves the most room for noise on both sides.
  const Poly mu = Decode(m, 1);
  for (int k = 0; k < 256; ++k) v[k] = Compress(Mod(v[k] + e2[k] + Decompress(mu[k], 1)), kDv);
  Encode(c, v, kDv);
  return c;
}

// K-PKE.Decrypt.
std::string Decrypt(std::string_view dk_pke, std::string_view c) {
  constexpr std::size_t kUBytes = 32 * kDu;
  Poly w{};
  for (int i = 0; i < kK; ++i) {
    Poly u = Decode(c.substr(kUBytes * i, kUBytes), kDu);
    for (auto& x : u) x = Decompress(x, kDu);
    Ntt(u);
    const Poly s = Decode(dk_pke.substr(kPolyBytes * i, kPolyBytes), 12);
    MulAcc(w, s, u);
  }
  InvNtt(w);
  Poly v = Decode(c.substr(kUBytes * kK), kDv);
  Poly m{};
  // Subtracting w leaves the message coefficient plus small noise, and compressing to one bit
  // rounds the noise away. For example, 1700 reads as 1 and 3300 as 0.
  for (int k = 0; k < 256; ++k) m[k] = Compress(Mod(Decompress(v[k], kDv) - w[k]), 1);
  std::string out;
  Encode(out, m, 1);
  return out;
}

std::string Random32() {
  std::string b(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), 32);
  return b;
}

}  // namespace mlkem_detail

using namespace mlkem_detail;

KemKeyPair MlKem768KeyGen(std::string_view d, std::string_view z, KemVariant v) {
  const std::string k(1, static_cast<char>(kK));
  const std::string rs = v == KemVariant::kMlKem ? G(d, k) : G(d);
  // Both are views into rs, which has to outlive them. rho becomes public as part of the key,
  // while sigma seeds the secret and the noise.
  const std::string_view rho = std::string_view(rs).substr(0, 32), sigma = std::string_view(rs).substr(32);
  const auto a = Matrix(rho);
  std::uint8_t n = 0;
  Vec s, e;
  for (auto& p : s) p = Cbd2(sigma, n++);
  for (auto& p : e) p = Cbd2(sigma, n++);
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);
  KemKeyPair out;
  for (int i = 0; i < kK; ++i) {
    // Starting from the transformed noise makes the sum A * s + e without leaving the NTT domain.
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) MulAcc(t, a[i][j], s[j]);
    Encode(out.encapsulation_key, t, 12);
  }
  out.encapsulation_key.append(rho);
  for (const auto& p : s) Encode(out.decapsulation_key, p, 12);
  // The layout is 1152 bytes of s, the 1184-byte public key, its 32-byte hash and z, 2400 in all.
  // MlKem768Decaps cuts the key at these offsets.
  out.decapsulation_key += out.encapsulation_key;
  out.decapsulation_key += H(out.encapsulation_key);
  out.decapsulation_key.append(z);
  return out;
}

KemKeyPair MlKem768GenerateKey(KemVariant v) {
  std::string d = Random32(), z = Random32();
  auto kp = MlKem768KeyGen(d, z, v);
  OPENSSL_cleanse(d.data(), d.size());
  return kp;
}

Result<KemEncapsulation> MlKem768Encaps(std::string_view ek, std::string_view m, KemVariant v) {
  if (ek.size() != kMlKem768EncapsulationKeySize) return Fail(Error("mlkem: invalid encapsulation key size"));
  // The modulus check: every coefficient of the key is below q.
  for (int i = 0; i < kK; ++i) {
    const Poly t = Decode(ek.substr(kPolyBytes * i, kPolyBytes), 12);
    for (auto c : t)
      if (c >= kQ) return Fail(Error("mlkem: invalid encapsulation key"));
  }
  KemEncapsulation out;
  if (v == KemVariant::kMlKem) {
    // The first half of the digest is the shared secret, the second half the coins for Encrypt.
    // Hashing the key in ties both to this recipient.
    const std::string kr = G(m, H(ek));
    out.ciphertext = Encrypt(ek, m, std::string_view(kr).substr(32));
    out.shared_secret = kr.substr(0, 32);
  } else {
    // Kyber encrypts the hash of the seed, not the seed itself, and derives the final secret from
    // the ciphertext as well.
    const std::string mh = H(m);
    const std::string kr = G(mh, H(ek));
    out.ciphertext = Encrypt(ek, mh, std::string_view(kr).substr(32));
    out.shared_secret = Shake256(std::string_view(kr).substr(0, 32), H(out.ciphertext), 32);
  }
  return out;
}

Result<KemEncapsulation> MlKem768Encapsulate(std::string_view ek, KemVariant v) {
  return MlKem768Encaps(ek, Random32(), v);
}

Result<std::string> MlKem768Decaps(std::string_view dk, std::string_view ct, KemVariant v) {
  if (dk.size() != kMlKem768DecapsulationKeySize) return Fail(Error("mlkem: invalid decapsulation key size"));
  if (ct.size() != kMlKem768CiphertextSize) return Fail(Error("mlkem: invalid ciphertext size"));
  const std::string_view dk_pke = dk.substr(0, kPolyBytes * kK);
  const std::string_view ek = dk.substr(kPolyBytes * kK, kMlKem768EncapsulationKeySize);
  const std::string_view h = dk.substr(kPolyBytes * kK + kMlKem768EncapsulationKeySize, 32);
  const std::string_view z = dk.substr(kPolyBytes * kK + kMlKem768EncapsulationKeySize + 32, 32);
  // For Kyber this is already the hashed seed, because that is what was encrypted, so it goes into
  // G without another hash.
  const std::string m = Decrypt(dk_pke, ct);
  const std::string kr = G(m, h);
  // A ciphertext made honestly from m comes out byte for byte the same here; a changed one is
  // expected to differ.
  const std::string again = Encrypt(ek, m, std::string_view(kr).substr(32));
  // Constant-time choice between the real and the rejection secret.
  const bool same = CRYPTO_memcmp(again.data(), ct.data(), ct.size()) == 0;
  if (v == KemVariant::kMlKem) {
    // Computed whether or not it is needed. It depends on z and the ciphertext, so the same bad
    // ciphertext gives the same secret each time.
    const std::string reject = Shake256(z, ct, 32);
    std::string out = kr.substr(0, 32);
    // 0x00 keeps each byte of the real secret, 0xFF takes the rejection byte instead.
    const auto mask = static_cast<unsigned char>(same ? 0x00 : 0xFF);
    for (std::size_t i = 0; i < 32; ++i)
      out[i] = static_cast<char>((static_cast<unsigned char>(out[i]) & ~mask) |
                                 (static_cast<unsigned char>(reject[i]) & mask));
    return out;
  }
  const std::string hc = H(ct);
  return Shake256(same ? std::string_view(kr).substr(0, 32) : z, hc, 32);
}

}  // namespace zentra::common::crypto
