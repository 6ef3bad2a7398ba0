/*
 * Answers host look-ups from the configuration's table, following aliases until an entry with
 * addresses is found. A host without an entry goes to the system hosts file, while an alias that
 * leads nowhere yields nothing. The constructor scans the patterns once, so that later searches
 * for dotted addresses can skip a table that cannot match them.
 */
#include "dns/hosts.h"

#include <set>

#include "common/strings/strings.h"
#include "config/parser.h"

namespace zentra::dns {
namespace {

std::string_view TrimDots(std::string_view d) {
  while (d.starts_with('.')) d.remove_prefix(1);
  while (d.ends_with('.')) d.remove_suffix(1);
  return d;
}

// Whether the pattern may cover a name of digits and dots: each of its labels
// is digits or a wildcard.
bool MayCoverDigits(std::string_view pattern) {
  for (std::size_t at = 0;;) {
    const std::size_t dot = pattern.find('.', at);
    const std::string_view label = pattern.substr(at, dot == std::string_view::npos ? dot : dot - at);
    // An empty label passes too: ".3" and "*.1.2.3" may cover an address, while "a.1.2.3" fails at
    // "a".
    if (label != "*" && label != "+" && !label.empty() && !component::resolver::DigitsAndDots(label)) return false;
    if (dot == std::string_view::npos) return true;
    at = dot + 1;
  }
}

class Hosts final : public component::resolver::Hosts {
 public:
  explicit Hosts(config::HostTreePtr tree) : tree_(std::move(tree)) {
    if (tree_)
      tree_->Foreach([&](const std::string& pattern, const config::HostValue&) {
        covers_digits_ = MayCoverDigits(pattern);
        return !covers_digits_;
      });
  }

  component::resolver::Addrs Search(const std::string& host) const override {
    // A dotted IPv4 literal (each direct dial of an address asks) skips a
    // table none of whose patterns can cover it.
    const bool skip = !covers_digits_ && component::resolver::DigitsAndDots(host);
    const config::HostValue* v = tree_ && !skip ? tree_->Search(host) : nullptr;
    if (v == nullptr) return component::resolver::SearchSystemHosts(host);
    std::set<std::string> seen{common::strings::Lower(host)};
    for (int hop = 0; v != nullptr && hop <= kMaxHostAliasHops; ++hop) {
      if (!v->IsDomain()) return v->IPs;
      const std::string_view next = TrimDots(v->Domain);
      // Ends cycles: with p.test and q.test as aliases of each other, the second visit to p.test
      // returns no addresses. Names are lowered so that case cannot hide a repeat.
      if (!seen.insert(common::strings::Lower(next)).second) return {};
      v = tree_->Search(next);
    }
    return {};
  }

  std::string SearchDomain(const std::string& host) const override {
    const config::HostValue* v = tree_ ? tree_->Search(host) : nullptr;
    // Gives one alias step only; an address entry and a missing one both yield an empty string.
    if (v == nullptr || !v->IsDomain()) return {};
    return std::string(TrimDots(v->Domain));
  }

 private:
  config::HostTreePtr tree_;
  bool covers_digits_ = false;
};

}  // namespace

Result<common::netip::Addr> RandIP(const config::HostValue& value) {
  // Rejecting an empty list here means the random choice below has at least one address.
  if (value.IsDomain() || value.IPs.empty()) return Fail(Error("value type is error"));
  return component::resolver::RandIP(value.IPs);
}

component::resolver::HostsPtr NewHosts(std::shared_ptr<const config::DomainTree<config::HostValue>> tree) {
  return std::make_shared<Hosts>(std::move(tree));
}

}  // namespace zentra::dns
