#pragma once
// A read-only, compact set of domain patterns: the reversed pattern texts as
// a level-order succinct trie (a bitmap of each node's outgoing labels, a
// bitmap of the nodes that end a text, and the label bytes). Built once from
// a filled set-valued trie or read from its binary form, then shared by any
// number of readers without a lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes/reader.h"
#include "common/errors/error.h"
#include "component/trie/bitmap.h"
#include "component/trie/domain_trie.h"
#include "constant/rule.h"

namespace zentra::component::trie {

class DomainSet;
using DomainSetPtr = std::shared_ptr<const DomainSet>;

/// The most words or bytes one array of the binary form may declare.
inline constexpr std::int64_t kMaxDomainSetArray = std::int64_t{1} << 26;

class DomainSet final : public constant::DomainMatcher {
 public:
  /// The set of `patterns` in the trie's written form ("+." in front of a
  /// subdomain wildcard); null when there are none.
  static DomainSetPtr FromPatterns(std::vector<std::string> patterns);

  /// Whether `host` belongs to the set (letter case is ignored).
  bool Has(std::string_view host) const;
  bool MatchDomain(std::string_view host) const override { return Has(host); }

  /// Bytes held by the set's arrays and indexes.
  std::size_t MemoryBytes() const;

  /// The binary form: version 1, then the leaf words, the label-bitmap words
  /// and the label bytes, each after its signed big-endian count.
  static Result<DomainSetPtr> ReadBin(common::bytes::Reader& r);
  /// The binary form of this set (for tools and tests; the engine only reads).
  std::string WriteBin() const;

 private:
  DomainSet() = default;
  bool Leaf(std::size_t node) const {
    return (node >> 6) < leaves_.size() && ((leaves_[node >> 6] >> (node & 63)) & 1) != 0;
  }
  std::size_t ListStart(std::size_t node) const { return node == 0 ? 0 : select_.Select1(node - 1) + 1; }
  // Indexes the label bitmap, which the index then holds.
  void Index() {
    select_.Build(labelBitmap_);
    labelBitmap_ = {};
  }

  std::vector<std::uint64_t> leaves_;
  std::vector<std::uint64_t> labelBitmap_;  // only until `Index`
  std::vector<std::uint8_t> labels_;
  RankSelect select_;
};

/// The succinct set of everything stored in a set-valued trie; null when the
/// trie holds nothing.
template <class T>
DomainSetPtr NewDomainSet(const DomainTrie<T>& trie) {
  std::vector<std::string> patterns;
  trie.Foreach([&](const std::string& text, const T&) {
    patterns.push_back(text);
    return true;
  });
  return DomainSet::FromPatterns(std::move(patterns));
}

/// Reads the binary form of a domain set.
inline Result<DomainSetPtr> ReadDomainSetBin(common::bytes::Reader& r) { return DomainSet::ReadBin(r); }

}  // namespace zentra::component::trie
