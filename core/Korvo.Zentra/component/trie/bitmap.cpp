#include "component/trie/bitmap.h"

namespace zentra::component::trie {
namespace {

// The position of the k-th one bit inside each byte value.
struct ByteSelect {
  std::uint8_t at[256][8];
  ByteSelect() {
    for (unsigned v = 0; v < 256; ++v) {
      unsigned k = 0;
      for (unsigned b = 0; b < 8; ++b)
        if (v & (1u << b)) at[v][k++] = static_cast<std::uint8_t>(b);
      for (; k < 8; ++k) at[v][k] = 8;
    }
  }
};
const ByteSelect kByteSelect;

// Position of the one bit with index `i` inside `w` (which has more than i):
// byte counts summed in one multiply, then a table within the byte.
unsigned SelectInWord(std::uint64_t w, unsigned i) {
  std::uint64_t s = w - ((w >> 1) & 0x5555555555555555ULL);
  s = (s & 0x3333333333333333ULL) + ((s >> 2) & 0x3333333333333333ULL);
  s = (s + (s >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  std::uint64_t prefix = s * 0x0101010101010101ULL;  // byte b: ones in bytes 0..b
  unsigned byte = 0;
  while (byte < 7 && ((prefix >> (byte * 8)) & 0xFF) <= i) ++byte;
  unsigned before = byte == 0 ? 0 : static_cast<unsigned>((prefix >> ((byte - 1) * 8)) & 0xFF);
  return byte * 8 + kByteSelect.at[(w >> (byte * 8)) & 0xFF][i - before];
}

}  // namespace

void RankSelect::Build(std::span<const std::uint64_t> words) {
  blocks_.assign(words.size() + 1, Block{0, 0});
  selects_.clear();
  std::uint64_t ones = 0;
  for (std::size_t w = 0; w < words.size(); ++w) {
    blocks_[w] = Block{words[w], ones};
    std::uint64_t x = words[w];
    while (x != 0) {
      if (ones % 32 == 0) selects_.push_back(static_cast<std::uint32_t>(w * 64 + __builtin_ctzll(x)));
      x &= x - 1;
      ++ones;
    }
  }
  blocks_[words.size()].rank = ones;
  blocks_.shrink_to_fit();
  selects_.shrink_to_fit();
}

std::size_t RankSelect::Select1(std::size_t i) const {
  std::size_t w = selects_[i / 32] >> 6;
  while (blocks_[w + 1].rank <= i) ++w;
  return w * 64 + SelectInWord(blocks_[w].bits, static_cast<unsigned>(i - blocks_[w].rank));
}

}  // namespace zentra::component::trie
