#pragma once
// The mph group: exact and domain patterns in a two-level minimal perfect
// hash table keyed by a rolling hash of the reversed text, keywords in the
// keyword automaton, regular expressions tried one by one. A host is hashed
// once from its last byte to its first, and each "." on the way looks up
// the parent domain it starts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "component/geodata/strmatcher/ac_automaton.h"
#include "component/geodata/strmatcher/matchers.h"

namespace zentra::component::geodata::strmatcher {

inline constexpr std::uint32_t kPrimeRK = 16777619;

/// h = h * 16777619 + byte over the bytes from the last to the first.
std::uint32_t RollingHash(std::string_view text);
/// The smallest power of two above n; 1 for n of at most 1.
std::size_t NextPow2(std::size_t n);
/// The seeded 64-bit hash that places the keys.
std::uint64_t StrHashFallback(std::string_view text, std::uint64_t seed);

class MphMatcherGroup {
 public:
  /// Adds one pattern (before `Build`); the id is always 1.
  Result<std::uint32_t> AddPattern(std::string_view pattern, Type kind);
  void AddFullOrDomainPattern(std::string_view pattern, Type kind);
  void Build();
  bool Lookup(std::uint32_t hash, std::string_view text) const;
  /// The ids of what matches `text` (already lower-cased); empty for none.
  std::vector<std::uint32_t> Match(std::string_view text) const;

  /// Table sizes, for tests of the placement.
  std::size_t Level0Size() const { return level0_.size(); }
  std::size_t Level1Size() const { return level1_.size(); }

 private:
  struct Entry {
    MatcherPtr m;
    std::uint32_t id;
  };
  std::optional<ACAutomaton> ac_;
  std::vector<Entry> otherMatchers_;
  std::vector<std::string> rules_;
  std::vector<std::uint32_t> level0_;
  std::uint32_t level0Mask_ = 0;
  std::vector<std::uint32_t> level1_;
  std::uint32_t level1Mask_ = 0;
  std::uint32_t count_ = 1;
  std::unordered_map<std::string, std::uint32_t> ruleMap_;
};

}  // namespace zentra::component::geodata::strmatcher
