/*
 * ChaCha with a variable round count, and the AEADs built on it. ChachaXor runs ChBlock over a
 * counter to make key stream; ChachaPoly1305 spends block 0 on the one-time Poly1305 key and
 * encrypts from block 1 on. XChachaPoly1305 derives a subkey and short nonce per message through
 * XSub, then hands over to a temporary ChachaPoly1305. Poly1305, wiping and tag comparison come
 * from libsodium.
 */
#include "common/crypto/chacha.h"

#include <sodium.h>

#include <cstring>

namespace zentra::common::crypto {
namespace {

inline std::uint32_t ChLoad(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline void ChStore(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint32_t ChRotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Expands to bare statements that name their arguments several times, so pass plain lvalues and
// use it only inside braces.
#define ZENTRA_CHACHA_QR(a, b, c, d) \
  a += b;                            \
  d = ChRotl(d ^ a, 16);             \
  c += d;                            \
  b = ChRotl(b ^ c, 12);             \
  a += b;                            \
  d = ChRotl(d ^ a, 8);              \
  c += d;                            \
  b = ChRotl(b ^ c, 7);

// The double rounds over a state, in place.
void ChRounds(std::uint32_t x[16], int rounds) {
  // Each pass is two rounds, four column steps and then four diagonal ones, so `rounds` should be
  // even: 7 would run 8.
  for (int i = 0; i < rounds; i += 2) {
    ZENTRA_CHACHA_QR(x[0], x[4], x[8], x[12])
    ZENTRA_CHACHA_QR(x[1], x[5], x[9], x[13])
    ZENTRA_CHACHA_QR(x[2], x[6], x[10], x[14])
    ZENTRA_CHACHA_QR(x[3], x[7], x[11], x[15])
    ZENTRA_CHACHA_QR(x[0], x[5], x[10], x[15])
    ZENTRA_CHACHA_QR(x[1], x[6], x[11], x[12])
    ZENTRA_CHACHA_QR(x[2], x[7], x[8], x[13])
    ZENTRA_CHACHA_QR(x[3], x[4], x[9], x[14])
  }
}
#undef ZENTRA_CHACHA_QR

// Fills words 0 to 11 only; the caller must set 12 to 15 before using the state.
void ChInit(std::uint32_t s[16], const std::uint8_t* key) {
  s[0] = 0x61707865;
  s[1] = 0x3320646e;
  s[2] = 0x79622d32;
  s[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) s[4 + i] = ChLoad(key + 4 * i);
}

void ChBlock(int rounds, const std::uint32_t in[16], std::uint8_t out[64]) {
  std::uint32_t x[16];
  std::memcpy(x, in, sizeof x);
  ChRounds(x, rounds);
  // Adding the input back keeps the rounds from being run backwards from the output. HChacha
  // leaves this step out.
  for (int i = 0; i < 16; ++i) ChStore(out + 4 * i, x[i] + in[i]);
}

void ChPad16(crypto_onetimeauth_poly1305_state& st, std::size_t n) {
  static const std::uint8_t kZeros[16] = {};
  // 19 bytes get 13 zeros; a length that is already a multiple of 16, 0 included, gets none.
  if (n % 16 != 0) crypto_onetimeauth_poly1305_update(&st, kZeros, 16 - n % 16);
}

// Initializes libsodium while this file's statics are set up; the value itself isn't read.
// Repeated calls to sodium_init are harmless.
[[maybe_unused]] const bool kSodiumUp = sodium_init() >= 0;

}  // namespace

void ChachaXor(int rounds, std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
               std::uint32_t counter, std::span<const std::uint8_t> in, std::uint8_t* out) {
  std::uint32_t s[16];
  ChInit(s, key.data());
  s[12] = counter;
  s[13] = ChLoad(nonce.data());
  s[14] = ChLoad(nonce.data() + 4);
  s[15] = ChLoad(nonce.data() + 8);
  std::uint8_t ks[64];
  std::size_t off = 0;
  while (off < in.size()) {
    ChBlock(rounds, s, ks);
    // The counter is 32 bits and wraps without a carry into the nonce words, so one call must not
    // run past block 2^32 - 1 or key stream would repeat.
    ++s[12];
    const std::size_t n = std::min<std::size_t>(64, in.size() - off);
    // A short last block uses the first n key stream bytes and drops the rest. Working byte by
    // byte at equal offsets allows `in` and `out` to be the same buffer.
    for (std::size_t i = 0; i < n; ++i) out[off + i] = in[off + i] ^ ks[i];
    off += n;
  }
  sodium_memzero(ks, sizeof ks);
}

std::array<std::uint8_t, 64> ChachaBlock(int rounds, std::span<const std::uint8_t, 32> key,
                                         std::span<const std::uint8_t, 12> nonce, std::uint32_t counter) {
  // XOR with zeros leaves the bare key stream.
  std::array<std::uint8_t, 64> zeros{};
  std::array<std::uint8_t, 64> out;
  ChachaXor(rounds, key, nonce, counter, zeros, out.data());
  return out;
}

std::array<std::uint8_t, 32> HChacha(int rounds, std::span<const std::uint8_t, 32> key,
                                     std::span<const std::uint8_t, 16> nonce) {
  std::uint32_t x[16];
  ChInit(x, key.data());
  for (int i = 0; i < 4; ++i) x[12 + i] = ChLoad(nonce.data() + 4 * i);
  ChRounds(x, rounds);
  std::array<std::uint8_t, 32> out;
  // The output is the first and last four words, whose inputs were the constants and the nonce;
  // the words that held the key aren't given out.
  for (int i = 0; i < 4; ++i) ChStore(out.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) ChStore(out.data() + 16 + 4 * i, x[12 + i]);
  return out;
}

ChachaPoly1305::ChachaPoly1305(int rounds, std::span<const std::uint8_t, 32> key) : rounds_(rounds) {
  std::memcpy(key_.data(), key.data(), 32);
}
ChachaPoly1305::~ChachaPoly1305() { sodium_memzero(key_.data(), key_.size()); }

void Rfc8439Tag(const std::uint8_t otk[32], std::span<const std::uint8_t> aad, std::span<const std::uint8_t> cipher,
                std::uint8_t tag[16]) {
  crypto_onetimeauth_poly1305_state st;
  crypto_onetimeauth_poly1305_init(&st, otk);
  crypto_onetimeauth_poly1305_update(&st, aad.data(), aad.size());
  ChPad16(st, aad.size());
  crypto_onetimeauth_poly1305_update(&st, cipher.data(), cipher.size());
  ChPad16(st, cipher.size());
  std::uint8_t lens[16];
  // Both lengths go in as 64-bit little-endian byte counts, without padding, so moving bytes
  // between `aad` and `cipher` changes the tag.
  const std::uint64_t a = aad.size(), c = cipher.size();
  for (int i = 0; i < 8; ++i) {
    lens[i] = static_cast<std::uint8_t>(a >> (8 * i));
    lens[8 + i] = static_cast<std::uint8_t>(c >> (8 * i));
  }
  crypto_onetimeauth_poly1305_update(&st, lens, sizeof lens);
  crypto_onetimeauth_poly1305_final(&st, tag);
}

void ChachaPoly1305::Tag(std::uint8_t tag[16], std::span<const std::uint8_t, 12> nonce,
                         std::span<const std::uint8_t> aad, std::span<const std::uint8_t> cipher) const {
  // Block 0 is set aside for this key, and Poly1305 takes the first 32 of its 64 bytes. As it
  // depends on key and nonce alone, a nonce must not serve two messages under one key.
  auto otk = ChachaBlock(rounds_, key_, nonce, 0);
  Rfc8439Tag(otk.data(), aad, cipher, tag);
  sodium_memzero(otk.data(), otk.size());
}

void ChachaPoly1305::Seal(std::uint8_t* out, std::span<const std::uint8_t, 12> nonce,
                          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain) const {
  // Encryption comes first because the tag covers the ciphertext, read back from `out`.
  ChachaXor(rounds_, key_, nonce, 1, plain, out);
  Tag(out + plain.size(), nonce, aad, std::span<const std::uint8_t>(out, plain.size()));
}

bool ChachaPoly1305::Open(std::uint8_t* out, std::span<const std::uint8_t, 12> nonce,
                          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) const {
  if (sealed.size() < kPoly1305TagSize) return false;
  const auto body = sealed.first(sealed.size() - kPoly1305TagSize);
  std::uint8_t tag[16];
  Tag(tag, nonce, aad, body);
  // The check precedes decryption, so nothing is written on a mismatch, and opening in place still
  // hashes the intact ciphertext.
  if (sodium_memcmp(tag, sealed.data() + body.size(), 16) != 0) return false;
  ChachaXor(rounds_, key_, nonce, 1, body, out);
  return true;
}

// `rounds` applies to the inner AEAD only; the subkey step in XSub uses 20 rounds whatever is
// passed here.
XChachaPoly1305::XChachaPoly1305(int rounds, std::span<const std::uint8_t, 32> key) : rounds_(rounds) {
  std::memcpy(key_.data(), key.data(), 32);
}
XChachaPoly1305::~XChachaPoly1305() { sodium_memzero(key_.data(), key_.size()); }

namespace {
// The subkey and 12-byte nonce of one X message.
struct XSub {
  std::array<std::uint8_t, 32> key;
  std::array<std::uint8_t, 12> nonce{};
  XSub(std::span<const std::uint8_t, 32> k, std::span<const std::uint8_t, 24> n)
      : key(HChacha(20, k, n.first<16>())) {
    // Nonce bytes 16..23 land at 4..11; the first four stay zero from the initializer.
    std::memcpy(nonce.data() + 4, n.data() + 16, 8);
  }
  ~XSub() { sodium_memzero(key.data(), key.size()); }
};
}  // namespace

void XChachaPoly1305::Seal(std::uint8_t* out, std::span<const std::uint8_t, 24> nonce,
                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain) const {
  XSub sub(key_, nonce);
  // The temporary has its own copy of the subkey and wipes it on destruction, as `sub` does with
  // its own.
  ChachaPoly1305(rounds_, sub.key).Seal(out, sub.nonce, aad, plain);
}

bool XChachaPoly1305::Open(std::uint8_t* out, std::span<const std::uint8_t, 24> nonce,
                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) const {
  XSub sub(key_, nonce);
  return ChachaPoly1305(rounds_, sub.key).Open(out, sub.nonce, aad, sealed);
}

}  // namespace zentra::common::crypto
