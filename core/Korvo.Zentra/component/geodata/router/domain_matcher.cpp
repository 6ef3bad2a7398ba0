/*
 * Turns the domain records of a site list into a matcher object. Each builder walks the records
 * once, sorts them by type into its own structures and then hands these to an immutable matcher.
 * The builders part ways on a record type they do not know, and the matchers on the case of the
 * host.
 */
#include "component/geodata/router/domain_matcher.h"

#include <vector>

#include "common/strings/strings.h"
#include "component/geodata/strmatcher/mph_matcher.h"
#include "component/trie/domain_set.h"

namespace zentra::component::geodata::router {

namespace {

namespace sm = strmatcher;

// The record kinds as pattern kinds.
std::optional<sm::Type> KindOf(int type) {
  // Protobuf can hand over a type number outside the known four, so the default gives no kind and
  // leaves the decision to the caller.
  switch (type) {
    case Domain::Plain: return sm::Type::Substr;
    case Domain::Regex: return sm::Type::Regex;
    case Domain::RootDomain: return sm::Type::Domain;
    case Domain::Full: return sm::Type::Full;
    default: return std::nullopt;
  }
}

// Asks the domain set first and then the remaining matchers in record order, stopping at the first
// hit. The host is passed on in the case it came in.
class SuccinctDomainMatcher final : public DomainMatcher {
 public:
  SuccinctDomainMatcher(trie::DomainSetPtr set, std::vector<sm::MatcherPtr> others, std::size_t count)
      : set_(std::move(set)), others_(std::move(others)), count_(count) {}
  bool ApplyDomain(std::string_view host) const override {
    // A null set is skipped, which leaves the answer to the other matchers.
    if (set_ && set_->Has(host)) return true;
    for (const auto& m : others_)
      if (m->Match(host)) return true;
    return false;
  }
  std::size_t Count() const override { return count_; }

 private:
  trie::DomainSetPtr set_;
  std::vector<sm::MatcherPtr> others_;
  std::size_t count_;
};

// Lower-cases the host before matching, so "Zq" is tested as "zq" and a regular expression such as
// "[A-Z]q" does not match it. The group must be built before it is moved in.
class V2rayDomainMatcher final : public DomainMatcher {
 public:
  V2rayDomainMatcher(sm::MphMatcherGroup group, std::size_t count) : group_(std::move(group)), count_(count) {}
  bool ApplyDomain(std::string_view host) const override {
    return !group_.Match(common::strings::Lower(host)).empty();
  }
  std::size_t Count() const override { return count_; }

 private:
  sm::MphMatcherGroup group_;
  std::size_t count_;
};

// Inverts the answer but passes the count through. The inner matcher is used without a check, so
// it must not be null.
class NotDomainMatcher final : public DomainMatcher {
 public:
  explicit NotDomainMatcher(DomainMatcherPtr inner) : inner_(std::move(inner)) {}
  bool ApplyDomain(std::string_view host) const override { return !inner_->ApplyDomain(host); }
  std::size_t Count() const override { return inner_->Count(); }

 private:
  DomainMatcherPtr inner_;
};

}  // namespace

Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const DomainList& domains) {
  trie::DomainTrie<trie::Empty> tree;
  std::vector<sm::MatcherPtr> others;
  for (const Domain& d : domains) {
    switch (d.type()) {
      case Domain::Plain:
      case Domain::Regex: {
        // The dereference relies on KindOf covering both case labels above.
        auto m = sm::New(*KindOf(d.type()), d.value());
        if (!m) return Fail(m.error());
        others.push_back(std::move(*m));
        break;
      }
      case Domain::RootDomain:
        // The "+." prefix makes the trie take the domain and its subdomains: "+.ab.cd" matches
        // "ab.cd" and "x.y.ab.cd" but not "xab.cd".
        if (auto r = tree.Insert("+." + d.value(), {}); !r) return Fail(r.error());
        break;
      case Domain::Full:
        if (auto r = tree.Insert(d.value(), {}); !r) return Fail(r.error());
        break;
      default: break;
    }
  }
  // The count is the length of the input list, so records skipped by the default case are
  // included.
  return std::make_shared<SuccinctDomainMatcher>(trie::NewDomainSet(tree), std::move(others),
                                                 static_cast<std::size_t>(domains.size()));
}

Result<DomainMatcherPtr> NewMphMatcherGroup(const DomainList& domains) {
  sm::MphMatcherGroup group;
  for (const Domain& d : domains) {
    auto kind = KindOf(d.type());
    if (!kind) return Fail(Errorf("unsupported domain type {}", static_cast<int>(d.type())));
    if (auto r = group.AddPattern(d.value(), *kind); !r) return Fail(r.error());
  }
  // Runs after the last pattern is added and before the group goes to its matcher, which offers no
  // way to add more.
  group.Build();
  return std::make_shared<V2rayDomainMatcher>(std::move(group), static_cast<std::size_t>(domains.size()));
}

DomainMatcherPtr NewNotDomainMatcherGroup(DomainMatcherPtr inner) {
  return std::make_shared<NotDomainMatcher>(std::move(inner));
}

}  // namespace zentra::component::geodata::router
