#pragma once
// The keyword automaton of the mph group: an Aho-Corasick trie over the
// reversed keywords with a 53-symbol alphabet (letters fold case). A host is
// walked from its last byte to its first. A keyword is reported only on the
// node the walk stands on, so one whose end is reachable only through the
// failure links of a longer partial keyword is missed, as the lists expect.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "component/geodata/strmatcher/matchers.h"

namespace zentra::component::geodata::strmatcher {

inline constexpr std::size_t kAlphabet = 53;

/// The symbol of a byte; bytes the alphabet does not name (including every
/// byte of 127 or more, as UTF-8 hosts carry) share symbol 0 with "a".
int SymbolOf(unsigned char byte);

class ACAutomaton {
 public:
  ACAutomaton();
  void Add(std::string_view pattern, Type kind);
  void Build();
  bool Match(std::string_view text) const;

 private:
  struct Edge {
    bool trie = false;  // a trie edge; else a failure edge
    std::uint32_t next = 0;
  };
  struct Mark {
    Type type = Type::Full;
    bool exist = false;
  };
  using Node = std::array<Edge, kAlphabet>;
  std::vector<Node> trie_;
  std::vector<std::uint32_t> fail_;
  std::vector<Mark> exists_;
  std::uint32_t count_ = 0;
};

}  // namespace zentra::component::geodata::strmatcher
