/*
 * Implements two AEGIS ciphers as state machines built on AesRound. A state is filled from key and
 * nonce, takes in the associated data, then turns message blocks into output while mixing the
 * plaintext back into itself, and at the end yields a tag that also covers both lengths. SealWith
 * and OpenAll are templates over the two state types, which offer the same kRate, Absorb, Enc, Dec
 * and Tag. That order of calls is fixed, since each step changes the state the next one reads.
 * Aegis keeps just the kind and the key, so each Seal or Open starts from a new state.
 */
#include "common/crypto/aegis.h"

#include <sodium.h>

#include <cstring>

#include "common/crypto/aes_round.h"

namespace zentra::common::crypto {
namespace {

constexpr Block16 kAegisC0 = {0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d,
                              0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62};
constexpr Block16 kAegisC1 = {0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1,
                              0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd};

inline Block16 X(const Block16& a, const Block16& b) {
  Block16 o;
  for (int i = 0; i < 16; ++i) o[i] = a[i] ^ b[i];
  return o;
}
inline Block16 A(const Block16& a, const Block16& b) {
  Block16 o;
  for (int i = 0; i < 16; ++i) o[i] = a[i] & b[i];
  return o;
}
inline Block16 Load(const std::uint8_t* p) {
  Block16 b;
  std::memcpy(b.data(), p, 16);
  return b;
}

// Both lengths go in as bit counts, each a little-endian 64-bit half. For 8 bytes of data and a
// 32-byte message, 64 puts 0x40 in b[0] and 256 puts 0x01 in b[9].
Block16 LengthsBlock(std::size_t ad, std::size_t msg) {
  Block16 b{};
  const std::uint64_t a = static_cast<std::uint64_t>(ad) * 8, m = static_cast<std::uint64_t>(msg) * 8;
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<std::uint8_t>(a >> (8 * i));
    b[8 + i] = static_cast<std::uint8_t>(m >> (8 * i));
  }
  return b;
}

// The state and steps of AEGIS-128L (8 blocks, 32-byte rate).
struct State128L {
  Block16 s[8];
  // Each new block depends on the old values of itself and its left neighbour, so the results
  // gather in n and replace s in one copy at the end. The two message blocks enter at positions 0
  // and 4.
  void Update(const Block16& m0, const Block16& m1) {
    const Block16 t7 = s[7];
    Block16 n[8];
    n[0] = AesRound(s[7], X(s[0], m0));
    n[1] = AesRound(s[0], s[1]);
    n[2] = AesRound(s[1], s[2]);
    n[3] = AesRound(s[2], s[3]);
    n[4] = AesRound(s[3], X(s[4], m1));
    n[5] = AesRound(s[4], s[5]);
    n[6] = AesRound(s[5], s[6]);
    n[7] = AesRound(s[6], t7);
    std::memcpy(s, n, sizeof s);
  }
  void Init(const Block16& k, const Block16& n) {
    s[0] = X(k, n);
    s[1] = kAegisC1;
    s[2] = kAegisC0;
    s[3] = kAegisC1;
    s[4] = X(k, n);
    s[5] = X(k, kAegisC0);
    s[6] = X(k, kAegisC1);
    s[7] = X(k, kAegisC0);
    // Ten updates spread nonce and key over all eight blocks before any data goes in.
    for (int i = 0; i < 10; ++i) Update(n, k);
  }
  // Reads the key stream of the current position without advancing; the caller must take it before
  // the next Update.
  void Z(Block16& z0, Block16& z1) const {
    z0 = X(X(s[6], s[1]), A(s[2], s[3]));
    z1 = X(X(s[2], s[5]), A(s[6], s[7]));
  }
  // Changes the state, so it is the last call on it. The mask t is fixed from s[2] before the
  // seven updates begin, and s[7] stays out of the final XOR.
  Block16 Tag(std::size_t ad, std::size_t msg) {
    const Block16 t = X(s[2], LengthsBlock(ad, msg));
    for (int i = 0; i < 7; ++i) Update(t, t);
    Block16 tag = s[0];
    for (int i = 1; i < 7; ++i) tag = X(tag, s[i]);
    return tag;
  }
  static constexpr std::size_t kRate = 32;
  void Absorb(const std::uint8_t* p) { Update(Load(p), Load(p + 16)); }
  void Enc(const std::uint8_t* in, std::uint8_t* out) {
    Block16 z0, z1;
    Z(z0, z1);
    // Input is loaded in full before out is written, which is what lets a block be sealed in
    // place.
    const Block16 t0 = Load(in), t1 = Load(in + 16);
    const Block16 c0 = X(t0, z0), c1 = X(t1, z1);
    std::memcpy(out, c0.data(), 16);
    std::memcpy(out + 16, c1.data(), 16);
    Update(t0, t1);
  }
  void Dec(const std::uint8_t* in, std::uint8_t* out) {
    Block16 z0, z1;
    Z(z0, z1);
    const Block16 t0 = X(Load(in), z0), t1 = X(Load(in + 16), z1);
    std::memcpy(out, t0.data(), 16);
    std::memcpy(out + 16, t1.data(), 16);
    // The recovered plaintext is fed in, as in Enc, so both directions walk through the same
    // states and reach the same tag.
    Update(t0, t1);
  }
};

// AEGIS-256 (6 blocks, 16-byte rate).
struct State256 {
  Block16 s[6];
  // One message block per step, entering at position 0 only, against two for State128L.
  void Update(const Block16& m) {
    const Block16 t5 = s[5];
    Block16 n[6];
    n[0] = AesRound(s[5], X(s[0], m));
    n[1] = AesRound(s[0], s[1]);
    n[2] = AesRound(s[1], s[2]);
    n[3] = AesRound(s[2], s[3]);
    n[4] = AesRound(s[3], s[4]);
    n[5] = AesRound(s[4], t5);
    std::memcpy(s, n, sizeof s);
  }
  void Init(const std::uint8_t* key, const std::uint8_t* nonce) {
    const Block16 k0 = Load(key), k1 = Load(key + 16), n0 = Load(nonce), n1 = Load(nonce + 16);
    s[0] = X(k0, n0);
    s[1] = X(k1, n1);
    s[2] = kAegisC1;
    s[3] = kAegisC0;
    s[4] = X(k0, kAegisC0);
    s[5] = X(k1, kAegisC1);
    // Four rounds of four updates, 16 in all, alternate the key halves with the key halves masked
    // by the nonce.
    for (int i = 0; i < 4; ++i) {
      Update(k0);
      Update(k1);
      Update(X(k0, n0));
      Update(X(k1, n1));
    }
  }
  Block16 Z() const { return X(X(X(s[1], s[4]), s[5]), A(s[2], s[3])); }
  // Differs from State128L::Tag in taking the mask from s[3] and XORing all of the state's blocks.
  Block16 Tag(std::size_t ad, std::size_t msg) {
    const Block16 t = X(s[3], LengthsBlock(ad, msg));
    for (int i = 0; i < 7; ++i) Update(t);
    Block16 tag = s[0];
    for (int i = 1; i < 6; ++i) tag = X(tag, s[i]);
    return tag;
  }
  static constexpr std::size_t kRate = 16;
  void Absorb(const std::uint8_t* p) { Update(Load(p)); }
  void Enc(const std::uint8_t* in, std::uint8_t* out) {
    const Block16 t = Load(in);
    const Block16 c = X(t, Z());
    std::memcpy(out, c.data(), 16);
    Update(t);
  }
  void Dec(const std::uint8_t* in, std::uint8_t* out) {
    const Block16 t = X(Load(in), Z());
    std::memcpy(out, t.data(), 16);
    Update(t);
  }
};

// A trailing piece is padded with zeros to a full block; the lengths in Tag keep data that differs
// only in trailing zeros apart. The 32-byte pad fits both rates, and empty data leaves the state
// as it was.
template <class S>
void AbsorbAll(S& st, std::span<const std::uint8_t> aad) {
  std::size_t i = 0;
  for (; i + S::kRate <= aad.size(); i += S::kRate) st.Absorb(aad.data() + i);
  if (i < aad.size()) {
    std::uint8_t pad[32] = {};
    std::memcpy(pad, aad.data() + i, aad.size() - i);
    st.Absorb(pad);
  }
}

template <class S>
Block16 SealWith(S& st, std::uint8_t* out, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain) {
  AbsorbAll(st, aad);
  std::size_t i = 0;
  for (; i + S::kRate <= plain.size(); i += S::kRate) st.Enc(plain.data() + i, out + i);
  if (i < plain.size()) {
    std::uint8_t pad[32] = {}, c[32];
    std::memcpy(pad, plain.data() + i, plain.size() - i);
    // Encrypts a whole padded block but hands out only the message's own bytes, so the output is
    // as long as the input.
    st.Enc(pad, c);
    std::memcpy(out + i, c, plain.size() - i);
  }
  return st.Tag(aad.size(), plain.size());
}

}  // namespace

Aegis::Aegis(Kind kind, std::span<const std::uint8_t> key) : kind_(kind) {
  // At most 32 bytes are copied. For k128L only the first 16 are ever loaded, so a longer span is
  // accepted there.
  std::memcpy(key_.data(), key.data(), std::min<std::size_t>(key.size(), 32));
}
Aegis::~Aegis() { sodium_memzero(key_.data(), key_.size()); }

// The nonce must hold NonceSize() bytes, as Init reads them without a check. The tag goes right
// after the ciphertext.
void Aegis::Seal(std::uint8_t* out, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                 std::span<const std::uint8_t> plain) const {
  Block16 tag;
  if (kind_ == Kind::k128L) {
    State128L st;
    st.Init(Load(key_.data()), Load(nonce.data()));
    tag = SealWith(st, out, aad, plain);
  } else {
    State256 st;
    st.Init(key_.data(), nonce.data());
    tag = SealWith(st, out, aad, plain);
  }
  std::memcpy(out + plain.size(), tag.data(), 16);
}

namespace {
// Opening needs the state saved before the last partial block, so that
// block is decrypted apart: the key stream is taken without updating, then
// the zero-padded plaintext goes in.
template <class S>
Block16 OpenAll(S st, std::uint8_t* out, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> body) {
  AbsorbAll(st, aad);
  std::size_t i = 0;
  for (; i + S::kRate <= body.size(); i += S::kRate) st.Dec(body.data() + i, out + i);
  if (i < body.size()) {
    const std::size_t n = body.size() - i;
    std::uint8_t zeros[32] = {}, ks[32];
    // Encrypting zeros on a copy exposes the key stream while st stays put. Running Dec on a
    // padded block would instead feed key stream bytes into the state past the message's end, and
    // the tag would not match.
    S probe = st;
    probe.Enc(zeros, ks);  // the key stream of this position
    std::uint8_t p[32] = {};
    for (std::size_t j = 0; j < n; ++j) p[j] = body[i + j] ^ ks[j];
    std::uint8_t sink[32];
    st.Enc(p, sink);  // feeds the zero-padded plaintext
    std::memcpy(out + i, p, n);
  }
  return st.Tag(aad.size(), body.size());
}
}  // namespace

bool Aegis::Open(std::uint8_t* out, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                 std::span<const std::uint8_t> sealed) const {
  if (sealed.size() < 16) return false;
  const auto body = sealed.first(sealed.size() - 16);
  std::uint8_t tag_in[16];
  std::memcpy(tag_in, sealed.data() + body.size(), 16);
  // Plaintext is built apart from out, so out stays untouched until the tag has been checked.
  std::vector<std::uint8_t> plain(body.size());
  Block16 tag;
  if (kind_ == Kind::k128L) {
    State128L st;
    st.Init(Load(key_.data()), Load(nonce.data()));
    tag = OpenAll(st, plain.data(), aad, body);
  } else {
    State256 st;
    st.Init(key_.data(), nonce.data());
    tag = OpenAll(st, plain.data(), aad, body);
  }
  // The comparison takes the same time wherever the tags differ; on a mismatch the unverified
  // plaintext is wiped.
  if (sodium_memcmp(tag.data(), tag_in, 16) != 0) {
    sodium_memzero(plain.data(), plain.size());
    return false;
  }
  // data() of an empty vector may be null, which memcpy does not allow even for zero bytes.
  if (!plain.empty()) std::memcpy(out, plain.data(), plain.size());
  return true;
}

}  // namespace zentra::common::crypto
