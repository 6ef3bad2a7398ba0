#pragma once
// Rank and select over a bitmap of 64-bit words. Each word is kept beside
// the count of one bits before it, so a rank reads one cache line; the
// position of every 32nd one bit is sampled, so a select never walks from
// the start.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zentra::component::trie {

/// Number of one bits: the processor's instruction where the build may use
/// it, else a branch-free count (a library call would cost more than the
/// look-ups it serves).
inline unsigned PopCount(std::uint64_t x) {
#if defined(__POPCNT__)
  return static_cast<unsigned>(__builtin_popcountll(x));
#else
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<unsigned>((x * 0x0101010101010101ULL) >> 56);
#endif
}

class RankSelect {
 public:
  /// Copies and indexes `words` (bit k is bit k % 64 of word k / 64).
  void Build(std::span<const std::uint64_t> words);

  /// Number of one bits at positions below `p` (p at most the bit length).
  std::size_t Rank1(std::size_t p) const {
    const Block& b = blocks_[p >> 6];
    std::size_t r = b.rank;
    if ((p & 63) != 0) r += PopCount(b.bits & ((std::uint64_t{1} << (p & 63)) - 1));
    return r;
  }
  std::size_t Zeros(std::size_t p) const { return p - Rank1(p); }
  /// Position of the one bit with index `i` (from 0); `i` below `Ones()`.
  std::size_t Select1(std::size_t i) const;
  bool Bit(std::size_t p) const { return (blocks_[p >> 6].bits >> (p & 63)) & 1; }
  /// Position of the first one bit at or after `p`; the bit length when none.
  std::size_t NextOne(std::size_t p) const {
    std::size_t w = p >> 6;
    if (w >= Words()) return Bits();
    std::uint64_t x = blocks_[w].bits >> (p & 63);
    if (x != 0) return p + static_cast<std::size_t>(__builtin_ctzll(x));
    for (++w; w < Words(); ++w)
      if (blocks_[w].bits != 0) return w * 64 + static_cast<std::size_t>(__builtin_ctzll(blocks_[w].bits));
    return Bits();
  }

  std::size_t Ones() const { return blocks_.empty() ? 0 : blocks_.back().rank; }
  std::size_t Words() const { return blocks_.empty() ? 0 : blocks_.size() - 1; }
  std::size_t Bits() const { return Words() * 64; }
  std::uint64_t Word(std::size_t w) const { return blocks_[w].bits; }
  std::size_t MemoryBytes() const {
    return blocks_.capacity() * sizeof(Block) + selects_.capacity() * sizeof(std::uint32_t);
  }

 private:
  struct Block {
    std::uint64_t bits;
    std::uint64_t rank;  // ones in the words before this one
  };
  std::vector<Block> blocks_;           // one per word, then one holding the total
  std::vector<std::uint32_t> selects_;  // positions of ones 0, 32, 64, ...
};

}  // namespace zentra::component::trie
