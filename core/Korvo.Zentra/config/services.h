#pragma once
// What the configuration parser asks of the subsystems it builds for: the
// outbound adapters, groups and providers, the listeners, the rule side, the
// DNS side and the executor. Each is one slot of a process-wide table; the
// subsystem fills its slots when it lands. Until then the slots hold
// recording stand-ins, so that every parse step runs and its result can be
// inspected: a stand-in object keeps the name, kind and options it was made
// from.

#include <functional>
#include <memory>
#include <map>
#include <string>
#include <vector>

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

struct General;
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
struct HealthCheckOptions {
  std::string URL;
  std::int64_t TimeoutMs = 5000;
  std::int64_t Interval = 0;
  bool Lazy = true;
};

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

struct Services {
  // Outbound side.
  /// One of the five built-in adapters (Direct, Reject, RejectDrop, Compatible, Pass).
  std::function<ProxyAdapterPtr(constant::AdapterType)> NewBuiltin;
  /// Wraps an adapter as a proxy with an empty delay history.
  std::function<ProxyPtr(ProxyAdapterPtr)> NewProxy;
  std::function<Result<ProxyPtr>(const ValueMap&)> ParseProxy;
  std::function<Result<ProxyProviderPtr>(const std::string& name, const ValueMap&)> ParseProxyProvider;
  /// May enter the group's own provider in the provider table.
  std::function<Result<ProxyAdapterPtr>(const ValueMap&, const ProxyTable&, ProviderTable&,
                                        const Names& sortedProxyNames, const Names& sortedProviderNames)>
      ParseProxyGroup;
  std::function<Result<ProxyProviderPtr>(const std::string& name, std::vector<ProxyPtr>, const HealthCheckOptions&)>
      NewCompatibleProvider;
  /// A selector group over the given providers, starting at "COMPATIBLE".
  std::function<ProxyAdapterPtr(const std::string& name, std::vector<ProxyProviderPtr>)> NewSelector;

  // Inbound side.
  std::function<Result<InboundListenerPtr>(const ValueMap&)> ParseListener;

  // Rule side.
  RuleParser ParseRule;
  std::function<Result<RuleProviderPtr>(const std::string& name, const ValueMap&, const RuleParser&)>
      ParseRuleProvider;
  /// Gives the rule-provider side its view of the running tunnel.
  std::function<void()> SetRuleProviderTunnel;
  /// The tunnel's fake-IP range (may be invalid).
  std::function<void(const common::netip::Prefix&)> SetFakeIPRange;
  std::function<common::netip::Prefix()> FakeIPRange;
  std::function<Result<IPMatcherPtr>(const std::string& code, const std::string& label, bool source, bool noResolve)>
      NewGEOIP;
  /// The DNS fallback filter made from a GEOIP matcher.
  std::function<IPMatcherPtr(IPMatcherPtr geoip)> NewDNSFallbackFilter;
  std::function<Result<DomainMatcherPtr>(const std::string& code, const std::string& label)> NewGEOSITE;
  std::function<IPMatcherPtr(const std::string& provider, const std::string& label, bool source, bool noResolve)>
      NewIPRuleSet;
  std::function<DomainMatcherPtr(const std::string& provider, const std::string& label, bool source,
                                 bool noResolve)>
      NewDomainRuleSet;

  // DNS side.
  std::function<Result<FakeIPPoolPtr>(const FakeIPPoolOptions&)> NewFakeIPPool;

  // Executor.
  /// Applies the general settings for the time of a parse; the returned
  /// step puts the earlier ones back.
  std::function<std::function<void()>(const General&)> TemporaryUpdateGeneral;
  std::function<std::string()> GeodataLoader;
  std::function<std::string()> GeositeMatcher;

  // System.
  /// The addresses (with prefix) of every network interface.
  std::function<Result<std::vector<common::netip::Prefix>>()> InterfaceAddresses;
};

/// The process-wide table, holding the recording stand-ins until filled.
Services& GetServices();
/// A fresh table of recording stand-ins (tests start from it).
Services RecordingServices();

/// The name and adapter type of a proxy or adapter.
std::string NameOf(const constant::ProxyAdapter& a);
constant::AdapterType TypeOf(const constant::ProxyAdapter& a);
std::string NameOf(const constant::Proxy& p);
constant::AdapterType TypeOf(const constant::Proxy& p);

/// What a stand-in slot was asked to build.
class RecordedAdapter {
 public:
  constant::AdapterType type{};
  std::string name;
  ValueMap options;
  std::vector<ProxyProviderPtr> providers;  // of a recorded group
};
/// The record of a stand-in adapter (or of the adapter a stand-in proxy
/// wraps); null for real adapters.
const RecordedAdapter* AsRecorded(const constant::ProxyAdapter& a);
const RecordedAdapter* AsRecorded(const constant::Proxy& p);
/// A stand-in adapter and the stand-in proxy wrapper.
ProxyAdapterPtr NewStandInAdapter(constant::AdapterType type, std::string name, ValueMap options,
                                  std::vector<ProxyProviderPtr> providers = {});
ProxyPtr NewStandInProxy(ProxyAdapterPtr adapter);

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

}  // namespace zentra::config
