/*
 * Encrypts and authenticates messages in two passes over one tweakable block cipher. The
 * constructor turns the key into 17 round values, and Encrypt mixes the per-call tweak into them.
 * Seal first runs Tag over the associated data and plaintext, then Ctr with that tag as the tweak,
 * so the keystream depends on the whole message. Open has to go the other way round: it decrypts
 * with the received tag and then recomputes the tag from the result. Each use of the cipher gets
 * its own tweak prefix, which keeps the uses apart.
 */
#include "common/crypto/deoxys.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "common/crypto/aes_round.h"

namespace zentra::common::crypto {
namespace {

constexpr std::uint8_t kDeoxysH[16] = {1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8};
constexpr std::uint8_t kDeoxysRcon[17] = {0x2f, 0x5e, 0xbc, 0x63, 0xc6, 0x97, 0x35, 0x6a, 0xd4,
                                          0xb3, 0x7d, 0xfa, 0xef, 0xc5, 0x91, 0x39, 0x72};
// Placed in the top four bits of the tweak, these values separate associated data, message and tag
// calls, and full blocks from padded ones. All are below 8, so the top bit stays free for Ctr.
constexpr std::uint8_t kPrefixAd = 0x2, kPrefixAdLast = 0x6, kPrefixMsg = 0x0, kPrefixMsgLast = 0x4,
                       kPrefixTag = 0x1;

using DBlock = std::array<std::uint8_t, 16>;

// The table names the source of each output byte: output byte 0 is input byte 1, and output byte 7
// is input byte 0.
DBlock DeoxysPermute(const DBlock& in) {
  DBlock out;
  for (int i = 0; i < 16; ++i) out[i] = in[kDeoxysH[i]];
  return out;
}

// The tweak of block `i` under a 4-bit prefix: the prefix in the top bits,
// the block number big-endian below it.
DBlock DeoxysTweak(std::uint8_t prefix, std::uint64_t i) {
  DBlock t{};
  t[0] = static_cast<std::uint8_t>(prefix << 4);
  for (int b = 0; b < 8; ++b) t[15 - b] = static_cast<std::uint8_t>(i >> (8 * b));
  return t;
}

// Appends 0x80 and zeros, so parts that differ only in trailing zeros stay distinct. The part must
// be shorter than 16 bytes, as the marker needs a place: three bytes put it at index 3.
DBlock DeoxysPad(std::span<const std::uint8_t> part) {
  DBlock b{};
  std::memcpy(b.data(), part.data(), part.size());
  b[part.size()] = 0x80;
  return b;
}

}  // namespace

// Reads 32 key bytes, the first half into tk3 and the second into tk2. The tweak is left out, so
// this work is done once per key and Encrypt adds the tweak's share later.
DeoxysII::DeoxysII(std::span<const std::uint8_t> key) {
  DBlock tk2, tk3;
  std::memcpy(tk3.data(), key.data(), 16);
  std::memcpy(tk2.data(), key.data() + 16, 16);
  // One value for the initial whitening and one for each of the 16 rounds. Each is stored before
  // the state is updated, so round 0 uses the key bytes as given.
  for (int r = 0; r < 17; ++r) {
    DBlock k;
    for (int i = 0; i < 16; ++i) k[i] = tk2[i] ^ tk3[i];
    k[0] ^= 1;
    k[1] ^= 2;
    k[2] ^= 4;
    k[3] ^= 8;
    for (int i = 4; i < 8; ++i) k[i] ^= kDeoxysRcon[r];
    key_part_[r] = k;
    tk2 = DeoxysPermute(tk2);
    tk3 = DeoxysPermute(tk3);
    // Shifts left and feeds bit 7 xor bit 5 into bit 0: 0x80 becomes 0x01, while 0xa0 becomes 0x40
    // because its two bits cancel.
    for (auto& x : tk2) x = static_cast<std::uint8_t>(x << 1 | (((x >> 7) ^ (x >> 5)) & 1));
    // The opposite direction: shifts right and feeds bit 0 xor bit 6 into bit 7, so 0x01 becomes
    // 0x80.
    for (auto& x : tk3) x = static_cast<std::uint8_t>(x >> 1 | (((x << 7) ^ (x << 1)) & 0x80));
  }
}

DeoxysII::~DeoxysII() {
  for (auto& k : key_part_) sodium_memzero(k.data(), k.size());
}

// The tweak is permuted once per round, in step with the permutation already applied to the key
// values; unlike them it gets no bit shift.
DeoxysII::Block DeoxysII::Encrypt(const Block& tweak, const Block& in) const {
  Block tk1 = tweak;
  Block s;
  for (int i = 0; i < 16; ++i) s[i] = in[i] ^ tk1[i] ^ key_part_[0][i];
  for (int r = 1; r <= 16; ++r) {
    tk1 = DeoxysPermute(tk1);
    Block stk;
    for (int i = 0; i < 16; ++i) stk[i] = tk1[i] ^ key_part_[r][i];
    s = AesRound(s, stk);
  }
  return s;
}

// XORs the encryptions of all blocks and encrypts the sum under a nonce tweak. The XOR ignores
// order, so the block number in each tweak is what ties a block to its position. Empty input adds
// nothing.
DeoxysII::Block DeoxysII::Tag(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
                              std::span<const std::uint8_t> plain) const {
  Block auth{};
  auto absorb = [&](std::span<const std::uint8_t> data, std::uint8_t full, std::uint8_t last) {
    std::uint64_t i = 0;
    std::size_t off = 0;
    for (; off + 16 <= data.size(); off += 16, ++i) {
      Block b;
      std::memcpy(b.data(), data.data() + off, 16);
      const Block e = Encrypt(DeoxysTweak(full, i), b);
      for (int k = 0; k < 16; ++k) auth[k] ^= e[k];
    }
    // Only a partial block is padded. For 33 bytes, blocks 0 and 1 use the full prefix and the
    // last byte goes in as block 2 under the other prefix.
    if (off < data.size()) {
      const Block e = Encrypt(DeoxysTweak(last, i), DeoxysPad(data.subspan(off)));
      for (int k = 0; k < 16; ++k) auth[k] ^= e[k];
    }
  };
  absorb(aad, kPrefixAd, kPrefixAdLast);
  absorb(plain, kPrefixMsg, kPrefixMsgLast);
  Block t{};
  t[0] = static_cast<std::uint8_t>(kPrefixTag << 4);
  std::memcpy(t.data() + 1, nonce.data(), kNonceSize);
  return Encrypt(t, auth);
}

// XORs a keystream, so the same call encrypts and decrypts. The tweak is the tag with the block
// number mixed into its last eight bytes; the cipher input is a zero byte and the nonce.
void DeoxysII::Ctr(const Block& tag, std::span<const std::uint8_t, kNonceSize> nonce,
                   std::span<const std::uint8_t> in, std::uint8_t* out) const {
  Block n{};
  std::memcpy(n.data() + 1, nonce.data(), kNonceSize);
  std::uint64_t j = 0;
  for (std::size_t off = 0; off < in.size(); off += 16, ++j) {
    Block tw = tag;
    // A set top bit keeps these tweaks apart from those in Tag, where that bit is clear.
    tw[0] |= 0x80;
    for (int b = 0; b < 8; ++b) tw[15 - b] ^= static_cast<std::uint8_t>(j >> (8 * b));
    const Block ks = Encrypt(tw, n);
    const std::size_t take = std::min<std::size_t>(16, in.size() - off);
    for (std::size_t k = 0; k < take; ++k) out[off + k] = in[off + k] ^ ks[k];
  }
}

// The tag must come first: Ctr needs it, and when sealing in place Ctr overwrites the plaintext
// that Tag reads.
void DeoxysII::Seal(std::uint8_t* out, std::span<const std::uint8_t, kNonceSize> nonce,
                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain) const {
  const Block tag = Tag(nonce, aad, plain);
  Ctr(tag, nonce, plain, out);
  std::memcpy(out + plain.size(), tag.data(), kTagSize);
}

bool DeoxysII::Open(std::uint8_t* out, std::span<const std::uint8_t, kNonceSize> nonce,
                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) const {
  if (sealed.size() < kTagSize) return false;
  const auto body = sealed.first(sealed.size() - kTagSize);
  Block tag;
  std::memcpy(tag.data(), sealed.data() + body.size(), kTagSize);
  // The tag covers the plaintext, so decryption has to precede the check. Working in a separate
  // buffer leaves out untouched when the check fails.
  std::vector<std::uint8_t> plain(body.size());
  Ctr(tag, nonce, body, plain.data());
  const Block want = Tag(nonce, aad, plain);
  if (sodium_memcmp(want.data(), tag.data(), kTagSize) != 0) {
    sodium_memzero(plain.data(), plain.size());
    return false;
  }
  // An empty vector may return a null pointer, which memcpy must not be given.
  if (!plain.empty()) std::memcpy(out, plain.data(), plain.size());
  return true;
}

}  // namespace zentra::common::crypto
