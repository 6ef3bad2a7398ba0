#pragma once
// The configuration's domain tables (static hosts, nameserver policy): the
// engine's domain trie, looked up with the trailing dot of a fully qualified
// name dropped.

#include <string_view>

#include "component/trie/domain_trie.h"

namespace zentra::config {

/// Whether the trie takes `pattern` (see `component::trie::ValidAndSplitDomain`).
inline bool ValidDomainPattern(std::string_view pattern) {
  return component::trie::ValidAndSplitDomain(pattern).has_value();
}

template <class T>
class DomainTree : public component::trie::DomainTrie<T> {
 public:
  /// The value of the pattern that covers `name`, or null.
  const T* Search(std::string_view name) const {
    while (name.ends_with('.')) name.remove_suffix(1);
    return component::trie::DomainTrie<T>::Search(name);
  }
  bool Empty() const { return this->IsEmpty(); }
};

}  // namespace zentra::config
