#pragma once
// Contracts of routing rules: one rule, a rule over a database, and the
// domain and address matchers used outside the rule list.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/netip/addr.h"
#include "constant/metadata.h"
#include "constant/rule_type.h"

namespace zentra::constant {

/// Look-ups a rule may ask for while it matches; either may be absent. A rule
/// that tests the destination address calls `ResolveIP` first (unless it is
/// configured not to resolve, or tests the source); a rule that tests the
/// process calls `FindProcess` first.
///
/// Both are synchronous. An action that cannot finish at once (a DNS query, a
/// process table scan) may instead note that it is wanted and leave the
/// `Metadata` as it is: the caller then discards that `Match`'s answer, does
/// the work asynchronously and runs the same rule's `Match` again, with the
/// action now finding nothing left to do. Rules are therefore pure tests:
/// calling these actions is the only effect a `Match` may have.
struct RuleMatchHelper {
  std::function<void()> ResolveIP;
  std::function<void()> FindProcess;
};

/// One routing rule. Rules are immutable once built and may be matched from
/// several threads at once.
class Rule {
 public:
  virtual ~Rule() = default;
  /// The name of the proxy or group the rule sends traffic to.
  virtual std::string Adapter() const = 0;
  /// Whether the connection matches, and the rule's target when it does.
  virtual std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
  /// The rule's argument as written (a domain, a CIDR, a list).
  virtual std::string Payload() const = 0;
  /// The rule providers the rule uses; empty for most kinds.
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual constant::RuleType RuleType() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

/// A rule that matches against a database (geo-IP, geo-site).
class RuleGroup : public Rule {
 public:
  /// The number of entries in the database; 0 when it cannot be loaded.
  virtual std::int64_t GetRecodeSize() const = 0;
};

/// A set of domains tested outside the rule list (by the DNS side).
class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view host) const = 0;
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

/// A set of addresses tested outside the rule list.
class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const common::netip::Addr& ip) const = 0;
};
using IpMatcherPtr = std::shared_ptr<const IpMatcher>;

}  // namespace zentra::constant
