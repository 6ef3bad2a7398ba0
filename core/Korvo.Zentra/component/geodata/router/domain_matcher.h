#pragma once
// A site list as one host matcher: the succinct group (exact and domain
// patterns in the succinct domain set, keywords and regular expressions one
// by one) or the mph group (a perfect hash table, a keyword automaton and
// regular expressions), and the negation of either.

#include <cstddef>
#include <memory>
#include <string_view>

#include "common/errors/error.h"
#include "component/geodata/router/records.h"

namespace zentra::component::geodata::router {

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool ApplyDomain(std::string_view host) const = 0;
  /// The number of records the matcher was built from.
  virtual std::size_t Count() const = 0;
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

/// Fails on a regular expression that does not compile or a pattern the
/// domain trie refuses; records of an unknown type are skipped.
Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const DomainList& domains);
/// Fails on a regular expression that does not compile and on a record of
/// an unknown type ("unsupported domain type %v").
Result<DomainMatcherPtr> NewMphMatcherGroup(const DomainList& domains);
DomainMatcherPtr NewNotDomainMatcherGroup(DomainMatcherPtr inner);

}  // namespace zentra::component::geodata::router
