#pragma once
// What the configuration parser hands on besides the records of config.h:
// the address and domain matchers of its lists, the fake-IP pool options, the
// tables of built proxies, providers and rules, and the prefix and domain sets
// it builds itself. The subsystems it builds for declare the slots it calls
// (adapter/slots.h, adapter/outboundgroup/slots.h, adapter/provider/slots.h,
// dns/slots.h, hub/executor/slots.h).

#include <functional>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "adapter/provider/slots.h"
#include "common/errors/error.h"
#include "common/netip/addr.h"
#include "common/value/value.h"
#include "component/cidr/ipcidr_set.h"
#include "config/domain_tree.h"
#include "config/enums.h"
#include "constant/adapters.h"
#include "constant/enums.h"
#include "constant/listener.h"
#include "constant/provider/interface.h"
#include "constant/rule.h"
#include "rules/common/base.h"

namespace zentra::config {

using ValueMap = common::value::Map;
using ProxyAdapterPtr = std::shared_ptr<constant::ProxyAdapter>;
using ProxyPtr = std::shared_ptr<constant::Proxy>;
using constant::RulePtr;
using Names = std::vector<std::string>;

// The parser builds the kernel's own provider and listener contracts.
using constant::InboundListener;
using constant::InboundListenerPtr;
using constant::provider::ProxyProvider;
using constant::provider::ProxyProviderPtr;
using constant::provider::RuleProvider;
using constant::provider::RuleProviderPtr;

/// An address set as the parser hands it on: the kernel's matcher, which can
/// also tell what it is made of.
class IPMatcher : public constant::IpMatcher {
 public:
  /// What the matcher is made of, for logs and tests ("geoip:cn", "cidr:[...]").
  virtual std::string Describe() const = 0;
};
using IPMatcherPtr = std::shared_ptr<const IPMatcher>;

/// A domain set as the parser hands it on.
class DomainMatcher : public constant::DomainMatcher {
 public:
  virtual std::string Describe() const = 0;
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

/// The health check a provider runs over its proxies.
using HealthCheckOptions = adapter::provider::HealthCheckOptions;

/// What the fake-IP pool is made from.
struct FakeIPPoolOptions {
  common::netip::Prefix Range;
  int Size = 0;
  std::vector<DomainMatcherPtr> Filter;
  constant::FilterMode Mode = constant::FilterMode::FilterBlackList;
  bool Persist = false;
};
class FakeIPPool {
 public:
  virtual ~FakeIPPool() = default;
  virtual const FakeIPPoolOptions& Options() const = 0;
};
using FakeIPPoolPtr = std::shared_ptr<FakeIPPool>;

using ProxyTable = std::map<std::string, ProxyPtr>;
using ProviderTable = std::map<std::string, ProxyProviderPtr>;
using RuleProviderTable = std::map<std::string, RuleProviderPtr>;
/// Named rule lists of a configuration ("sub-rules").
using SubRuleTable = rules::common::SubRuleMap;
/// Builds a rule from (type, payload, target, parameters, sub-rule table).
using RuleParser = rules::common::ParseRuleFunc;

/// The name and adapter type of a proxy or adapter.
std::string NameOf(const constant::ProxyAdapter& a);
constant::AdapterType TypeOf(const constant::ProxyAdapter& a);
std::string NameOf(const constant::Proxy& p);
constant::AdapterType TypeOf(const constant::Proxy& p);

/// A prefix set: the entries added, merged into ranges on `Merge`.
class CIDRSet final : public IPMatcher {
 public:
  Result<void> Add(std::string_view prefix);
  void Merge();
  bool Empty() const { return prefixes_.empty(); }
  /// The prefixes added (host bits cleared), in order and without the ones
  /// another covers once merged.
  const std::vector<common::netip::Prefix>& Prefixes() const { return prefixes_; }
  bool MatchIp(const common::netip::Addr& ip) const override { return set_.MatchIp(ip); }
  std::string Describe() const override;

 private:
  std::vector<common::netip::Prefix> prefixes_;
  component::cidr::IpCidrSet set_;
};

/// A set of domain patterns, compiled for look-ups.
class DomainSet final : public DomainMatcher {
 public:
  Result<void> Insert(std::string_view pattern);
  bool Empty() const { return patterns_.empty(); }
  const std::vector<std::string>& Patterns() const { return patterns_; }
  bool MatchDomain(std::string_view name) const override { return tree_.Search(name) != nullptr; }
  std::string Describe() const override;

 private:
  std::vector<std::string> patterns_;
  DomainTree<bool> tree_;
};

/// The addresses (with prefix) of every network interface; a test may put
/// its own reader in.
std::function<Result<std::vector<common::netip::Prefix>>()>& InterfaceAddresses();

}  // namespace zentra::config
