#pragma once
// Rank and select over a bitmap of 64-bit words: a rank count per word and
// the position of every 32nd one bit, so neither walks from the start.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zentra::component::trie {

class RankSelect {
 public:
  /// Indexes `words` (bit k is bit k % 64 of word k / 64); the words must
  /// outlive the index and stay unchanged.
  void Build(std::span<const std::uint64_t> words);

  /// Number of one bits at positions below `p` (p at most the bit length).
  std::size_t Rank1(std::size_t p) const {
    std::size_t w = p >> 6, b = p & 63;
    std::size_t r = ranks_[w];
    if (b != 0) r += static_cast<std::size_t>(__builtin_popcountll(words_[w] & ((std::uint64_t{1} << b) - 1)));
    return r;
  }
  std::size_t Zeros(std::size_t p) const { return p - Rank1(p); }
  /// Position of the one bit with index `i` (from 0); `i` below `Ones()`.
  std::size_t Select1(std::size_t i) const;
  bool Bit(std::size_t p) const { return (words_[p >> 6] >> (p & 63)) & 1; }

  std::size_t Ones() const { return ranks_.empty() ? 0 : ranks_.back(); }
  std::size_t Bits() const { return words_.size() * 64; }
  std::size_t MemoryBytes() const {
    return ranks_.capacity() * sizeof(std::uint32_t) + selects_.capacity() * sizeof(std::uint32_t);
  }

 private:
  std::span<const std::uint64_t> words_;
  std::vector<std::uint32_t> ranks_;    // ones before each word, then the total
  std::vector<std::uint32_t> selects_;  // positions of ones 0, 32, 64, ...
};

}  // namespace zentra::component::trie
