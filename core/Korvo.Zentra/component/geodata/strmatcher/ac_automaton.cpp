/*
 * Finds keywords in a host with one table step per byte. `Add` grows a trie from the reversed
 * patterns, `Build` fills the absent edges with failure targets, and `Match` then follows edges
 * without backtracking. All patterns must be added before `Build`, because nodes added later have
 * no failure targets.
 */
#include "component/geodata/strmatcher/ac_automaton.h"

#include <deque>

namespace zentra::component::geodata::strmatcher {

namespace {

// Letters take 0 to 25, the 17 signs 26 to 42 and the digits 43 to 52, which makes the 53 symbols
// of `kAlphabet`. Entries not set stay 0.
constexpr std::array<std::int8_t, 127> MakeTable() {
  std::array<std::int8_t, 127> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<std::int8_t>(c - 'a');
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<std::int8_t>(c - 'A');
  constexpr std::string_view kSigns = "!$&'()*+,;=:%-._~";
  for (std::size_t i = 0; i < kSigns.size(); ++i) t[static_cast<unsigned char>(kSigns[i])] = static_cast<std::int8_t>(26 + i);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(43 + c - '0');
  return t;
}
constexpr auto kTable = MakeTable();

}  // namespace

int SymbolOf(unsigned char byte) { return byte < kTable.size() ? kTable[byte] : 0; }

ACAutomaton::ACAutomaton() : trie_(1), fail_(1, 0), exists_(1) {}

void ACAutomaton::Add(std::string_view pattern, Type kind) {
  std::uint32_t node = 0;
  for (auto it = pattern.rbegin(); it != pattern.rend(); ++it) {
    const int i = SymbolOf(static_cast<unsigned char>(*it));
    if (!trie_[node][i].trie) {
      // `count_` is the index of the newest node, so the three vectors must grow together. The
      // edge is written by index after `emplace_back`, which may move the nodes. "ab" is stored as
      // b, then a.
      ++count_;
      trie_.emplace_back();
      fail_.push_back(0);
      exists_.emplace_back();
      trie_[node][i] = Edge{true, count_};
    }
    node = trie_[node][i].next;
  }
  exists_[node] = Mark{kind, true};
}

void ACAutomaton::Build() {
  std::deque<std::uint32_t> queue;
  for (std::size_t i = 0; i < kAlphabet; ++i)
    if (trie_[0][i].trie) queue.push_back(trie_[0][i].next);
  while (!queue.empty()) {
    const std::uint32_t u = queue.front();
    queue.pop_front();
    for (std::size_t i = 0; i < kAlphabet; ++i) {
      // The queue visits nodes by depth, and a failure target is shallower than its node, so its
      // row is already complete when it is read here.
      const std::uint32_t via_fail = trie_[fail_[u]][i].next;
      if (trie_[u][i].trie) {
        fail_[trie_[u][i].next] = via_fail;
        queue.push_back(trie_[u][i].next);
      } else {
        trie_[u][i] = Edge{false, via_fail};
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view text) const {
  std::uint32_t node = 0;
  bool on_trie = true;
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    const Edge& e = trie_[node][SymbolOf(static_cast<unsigned char>(*it))];
    on_trie = on_trie && e.trie;
    node = e.next;
    if (exists_[node].exist && exists_[node].type == Type::Substr) return true;
  }
  // Marks other than Substr count just here, when trie edges alone have carried the walk from the
  // root through the whole text.
  return on_trie && exists_[node].exist;
}

}  // namespace zentra::component::geodata::strmatcher
