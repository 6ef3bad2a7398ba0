/*
 * Computes BLAKE3 incrementally as a binary tree over 1024-byte chunks. Update fills 64-byte
 * blocks into the open chunk; once a chunk is full and more input arrives, its chaining value goes
 * to PushCv, which merges finished subtrees on a stack. Finalize closes the open chunk on a copy,
 * folds the stack into it and expands the root to the wanted length. The three modes differ only
 * in starting key words and flags, which go into every compression.
 */
#include "common/crypto/blake3.h"

#include <algorithm>
#include <cstring>

namespace zentra::common::crypto {
namespace {

constexpr std::array<std::uint32_t, 8> kB3IV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                                0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Entry i names the old message word that moves to position i for the next round.
constexpr std::uint8_t kB3Permutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// One bit each, so that a block can carry several by OR; a lone first block of a chunk has both
// kChunkStart and kChunkEnd.
constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8, kKeyedHash = 16,
                        kDeriveKeyContext = 32, kDeriveKeyMaterial = 64;
constexpr std::size_t kChunkLen = 1024, kBlockLen = 64;

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

inline std::uint32_t B3Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void B3G(Words16& s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = B3Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = B3Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = B3Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = B3Rotr(s[b] ^ s[c], 7);
}

Words16 B3Compress(const Words8& cv, const Words16& block, std::uint64_t counter, std::uint32_t block_len,
                   std::uint32_t flags) {
  Words16 s = {cv[0],  cv[1],  cv[2],  cv[3],  cv[4],  cv[5],  cv[6], cv[7], kB3IV[0], kB3IV[1], kB3IV[2], kB3IV[3],
               static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32), block_len, flags};
  Words16 m = block;
  for (int round = 0; round < 7; ++round) {
    B3G(s, 0, 4, 8, 12, m[0], m[1]);
    B3G(s, 1, 5, 9, 13, m[2], m[3]);
    B3G(s, 2, 6, 10, 14, m[4], m[5]);
    B3G(s, 3, 7, 11, 15, m[6], m[7]);
    B3G(s, 0, 5, 10, 15, m[8], m[9]);
    B3G(s, 1, 6, 11, 12, m[10], m[11]);
    B3G(s, 2, 7, 8, 13, m[12], m[13]);
    B3G(s, 3, 4, 9, 14, m[14], m[15]);
    // Seven rounds need six reorderings; the one after the last round would go unused.
    if (round < 6) {
      Words16 p;
      for (int i = 0; i < 16; ++i) p[i] = m[kB3Permutation[i]];
      m = p;
    }
  }
  // The lower half must be folded first, as it needs s[i + 8] before cv goes in. Chaining values
  // use just the first 8 words, root output all 16.
  for (int i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words16 B3BlockWords(const std::uint8_t* p) {
  Words16 w;
  for (int i = 0; i < 16; ++i) {
    w[i] = std::uint32_t(p[4 * i]) | std::uint32_t(p[4 * i + 1]) << 8 | std::uint32_t(p[4 * i + 2]) << 16 |
           std::uint32_t(p[4 * i + 3]) << 24;
  }
  return w;
}

Words8 B3First8(const Words16& w) {
  Words8 o;
  std::copy_n(w.begin(), 8, o.begin());
  return o;
}

// A node whose chaining value or root output is still to be computed.
struct B3Output {
  // Kept uncompressed because kRoot must be set in the compression itself, and whether a node is
  // the root is known only in Finalize.
  Words8 cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;
  Words8 ChainingValue() const { return B3First8(B3Compress(cv, block, counter, block_len, flags)); }
  void Root(std::span<std::uint8_t> out) const {
    // Counts output blocks in place of the node's own counter. For 100 bytes, t = 0 yields 64 and
    // t = 1 the other 36.
    std::uint64_t t = 0;
    for (std::size_t off = 0; off < out.size(); ++t) {
      const Words16 w = B3Compress(cv, block, t, block_len, flags | kRoot);
      for (int i = 0; i < 16 && off < out.size(); ++i) {
        for (int b = 0; b < 4 && off < out.size(); ++b) out[off++] = static_cast<std::uint8_t>(w[i] >> (8 * b));
      }
    }
  }
};

B3Output B3ParentOutput(const Words8& left, const Words8& right, const Words8& key, std::uint32_t flags) {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  // Parents start from the key words, not from a child's value, and use counter 0 whatever their
  // place in the tree.
  return {key, block, 0, kBlockLen, flags | kParent};
}

}  // namespace

Blake3::Blake3() : Blake3(kB3IV, 0) {}

Blake3::Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags) : key_(key), flags_(flags) {
  chunk_.cv = key;
  chunk_.flags = flags;
}

Blake3 Blake3::Keyed(std::span<const std::uint8_t, kKeySize> key) {
  // B3BlockWords reads 64 bytes, so the 32 key bytes sit in a zeroed block and only the first 8
  // words are kept.
  std::uint8_t block[64] = {};
  std::memcpy(block, key.data(), kKeySize);
  return Blake3(B3First8(B3BlockWords(block)), kKeyedHash);
}

Blake3 Blake3::DeriveKey(std::string_view context) {
  // First pass: the context is hashed under its own flag, and 32 bytes of the result become the
  // key words for the material.
  Blake3 ctx(kB3IV, kDeriveKeyContext);
  ctx.Update(std::span(reinterpret_cast<const std::uint8_t*>(context.data()), context.size()));
  std::uint8_t key[64] = {};
  ctx.Finalize(std::span(key, kKeySize));
  return Blake3(B3First8(B3BlockWords(key)), kDeriveKeyMaterial);
}

// `total_chunks` counts finished chunks, this one included, and must not be 0, or the loop would
// not end. Each trailing zero bit means one merge: at 4 (binary 100) the new value joins chunk 3,
// then the pair of chunks 1 and 2, leaving one entry. The stack thus holds one entry per set bit
// of the total.
void Blake3::PushCv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
  // Every completed pair of subtrees merges into its parent at once.
  while ((total_chunks & 1) == 0) {
    cv = B3ParentOutput(stack_.back(), cv, key_, flags_).ChainingValue();
    stack_.pop_back();
    total_chunks >>= 1;
  }
  stack_.push_back(cv);
}

void Blake3::Update(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // True at 15 compressed blocks plus a full buffer: 15 * 64 + 64 = 1024. Checked before the
    // plain full-block case, since this block needs kChunkEnd.
    if (chunk_.blocks_done * kBlockLen + chunk_.block_len == kChunkLen) {
      // The chunk is full and more input follows: it is not the last one.
      const std::uint32_t start = chunk_.blocks_done == 0 ? kChunkStart : 0;
      B3Output o{chunk_.cv, B3BlockWords(chunk_.block.data()), chunk_.counter, kBlockLen,
                 chunk_.flags | start | kChunkEnd};
      const std::uint64_t total = chunk_.counter + 1;
      PushCv(o.ChainingValue(), total);
      chunk_ = Chunk{};
      chunk_.cv = key_;
      chunk_.counter = total;
      chunk_.flags = flags_;
    }
    // A full block waits here until more input comes, because the last block of a chunk takes a
    // different flag.
    if (chunk_.block_len == kBlockLen) {
      const std::uint32_t start = chunk_.blocks_done == 0 ? kChunkStart : 0;
      chunk_.cv = B3First8(B3Compress(chunk_.cv, B3BlockWords(chunk_.block.data()), chunk_.counter, kBlockLen,
                                      chunk_.flags | start));
      ++chunk_.blocks_done;
      // Finalize reads all 64 bytes, so the tail of a short block must be zero.
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    const std::size_t take = std::min(kBlockLen - chunk_.block_len, data.size());
    std::memcpy(chunk_.block.data() + chunk_.block_len, data.data(), take);
    chunk_.block_len += take;
    data = data.subspan(take);
  }
}

void Blake3::Finalize(std::span<std::uint8_t> out) const {
  const std::uint32_t start = chunk_.blocks_done == 0 ? kChunkStart : 0;
  B3Output o{chunk_.cv, B3BlockWords(chunk_.block.data()), chunk_.counter,
             static_cast<std::uint32_t>(chunk_.block_len), chunk_.flags | start | kChunkEnd};
  // Folds from the top, with the open chunk on the right and the larger, older subtrees joining on
  // the left. For 2500 bytes the stack holds one entry for the first two chunks, and a single
  // parent joins it to the third. With up to 1024 bytes the stack is empty and the chunk itself is
  // the root.
  for (std::size_t i = stack_.size(); i > 0; --i) o = B3ParentOutput(stack_[i - 1], o.ChainingValue(), key_, flags_);
  o.Root(out);
}

std::array<std::uint8_t, 32> Blake3Sum(std::span<const std::uint8_t> data) {
  Blake3 h;
  h.Update(data);
  std::array<std::uint8_t, 32> out;
  h.Finalize(out);
  return out;
}

void Blake3DeriveKey(std::string_view context, std::span<const std::uint8_t> material, std::span<std::uint8_t> out) {
  auto h = Blake3::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace zentra::common::crypto
