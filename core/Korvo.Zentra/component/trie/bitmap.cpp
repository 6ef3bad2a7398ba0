#include "component/trie/bitmap.h"

namespace zentra::component::trie {
namespace {

// Position of the one bit with index `i` inside `w` (which has more than i).
unsigned SelectInWord(std::uint64_t w, unsigned i) {
  for (unsigned byte = 0; byte < 8; ++byte) {
    unsigned c = static_cast<unsigned>(__builtin_popcount(static_cast<unsigned>((w >> (byte * 8)) & 0xFF)));
    if (i < c) {
      std::uint64_t b = (w >> (byte * 8)) & 0xFF;
      for (; i > 0; --i) b &= b - 1;
      return byte * 8 + static_cast<unsigned>(__builtin_ctzll(b));
    }
    i -= c;
  }
  return 64;
}

}  // namespace

void RankSelect::Build(std::span<const std::uint64_t> words) {
  words_ = words;
  ranks_.assign(words.size() + 1, 0);
  selects_.clear();
  std::uint32_t ones = 0;
  for (std::size_t w = 0; w < words.size(); ++w) {
    ranks_[w] = ones;
    std::uint64_t x = words[w];
    while (x != 0) {
      if (ones % 32 == 0) selects_.push_back(static_cast<std::uint32_t>(w * 64 + __builtin_ctzll(x)));
      x &= x - 1;
      ++ones;
    }
  }
  ranks_[words.size()] = ones;
  ranks_.shrink_to_fit();
  selects_.shrink_to_fit();
}

std::size_t RankSelect::Select1(std::size_t i) const {
  std::size_t w = selects_[i / 32] >> 6;
  while (ranks_[w + 1] <= i) ++w;
  return w * 64 + SelectInWord(words_[w], static_cast<unsigned>(i - ranks_[w]));
}

}  // namespace zentra::component::trie
