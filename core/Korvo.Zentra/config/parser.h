#pragma once
// The configuration parser: turns a RawConfig into the Config that the
// executor applies, one step per section in a fixed order.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/errors/error.h"
#include "common/utils/ranges.h"
#include "config/config.h"
#include "config/domain_tree.h"
#include "config/services.h"
#include "constant/sniffer/sniffer.h"

namespace zentra::config {

/// One upstream DNS server.
struct NameServer {
  std::string Net;  // "" for plain UDP, else "tcp", "tcp-tls", "https", "quic", "dhcp", "system", "rcode"
  std::string Addr;
  ProxyAdapterPtr ProxyAdapter{};
  std::string ProxyName{};
  std::map<std::string, std::string> Params{};
  bool PreferH3 = false;
  friend bool operator==(const NameServer&, const NameServer&) = default;
};

/// Nameservers for the names a domain or matcher selects.
struct Policy {
  std::string Domain;  // empty when Matcher is set
  DomainMatcherPtr Matcher;
  std::vector<NameServer> NameServers;
};

/// A static host entry: addresses, or one domain the name maps to.
struct HostValue {
  std::vector<common::netip::Addr> IPs;
  std::string Domain;
  bool IsDomain() const { return !Domain.empty(); }
};
using HostTree = DomainTree<HostValue>;
using HostTreePtr = std::shared_ptr<const HostTree>;

/// A host value from a text or a list of texts.
Result<HostValue> NewHostValue(const Value& v);

struct DNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  std::uint64_t IPv6Timeout = 0;
  bool UseSystemHosts = false;
  std::vector<config::NameServer> NameServer;
  std::vector<config::NameServer> Fallback;
  std::vector<IPMatcherPtr> FallbackIPFilter;
  std::vector<DomainMatcherPtr> FallbackDomainFilter;
  std::string Listen;
  DNSMode EnhancedMode = DNSMode::DNSNormal;
  std::vector<config::NameServer> DefaultNameserver;
  std::string CacheAlgorithm;
  std::int64_t CacheMaxSize = 0;
  FakeIPPoolPtr FakeIPRange;
  HostTreePtr Hosts;
  std::vector<Policy> NameServerPolicy;
  std::vector<config::NameServer> ProxyServerNameserver;
  std::vector<config::NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
};

/// One sniffer's ports and override switch.
struct SniffingSettings {
  bool OverrideDest = false;
  common::utils::IntRanges<std::uint16_t> Ports;
};

/// The sniffer's configuration record.
struct SnifferConfig {
  bool Enable = false;
  std::map<constant::sniffer::Type, SniffingSettings> Sniffers;
  std::vector<DomainMatcherPtr> ForceDomain;
  std::vector<IPMatcherPtr> SkipSrcAddress;
  std::vector<IPMatcherPtr> SkipDstAddress;
  std::vector<DomainMatcherPtr> SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};



struct Config {
  config::General General;
  config::Controller Controller;
  config::Experimental Experimental;
  config::IPTables IPTables;
  config::NTP NTP;
  config::DNS DNS;
  HostTreePtr Hosts;
  config::Profile Profile;
  std::vector<RulePtr> Rules;
  std::shared_ptr<SubRuleTable> SubRules;
  std::vector<AuthUser> Users;
  ProxyTable Proxies;
  std::map<std::string, InboundListenerPtr> Listeners;
  ProviderTable Providers;
  RuleProviderTable RuleProviders;
  std::vector<Tunnel> Tunnels;
  SnifferConfig Sniffer;
  config::TLS TLS;
};

/// Decodes a YAML document over the defaults and parses it.
Result<std::unique_ptr<Config>> Parse(std::string_view yaml);
/// Parses a RawConfig into a Config; the first failing step's error.
Result<std::unique_ptr<Config>> ParseRawConfig(const RawConfig& raw);

// The steps, for the executor's read-out and for tests.
General ParseGeneral(const RawConfig& raw);
Result<Controller> ParseController(const RawConfig& raw);
void ParseTun(const RawTun& tun, General& general);
bool VerifyIP6();
std::vector<AuthUser> ParseAuthentication(const std::vector<std::string>& entries);

/// The proxy table and the provider table. Reorders the group entries.
Result<std::pair<ProxyTable, ProviderTable>> ParseProxies(RawConfig& raw);
/// Reorders the group entries so that each follows every group it lists.
Result<void> ProxyGroupsDagSort(std::vector<ValueMap>& groups);
Result<std::map<std::string, InboundListenerPtr>> ParseListeners(const RawConfig& raw);

Result<RuleProviderTable> ParseRuleProviders(const RawConfig& raw);
Result<std::shared_ptr<SubRuleTable>> ParseSubRules(const RawConfig& raw, const ProxyTable& proxies,
                                                    const RuleProviderTable& providers);
Result<std::vector<RulePtr>> ParseRules(const std::vector<std::string>& lines, const ProxyTable& proxies,
                                        const RuleProviderTable& providers,
                                        const std::shared_ptr<SubRuleTable>& subRules, std::string_view label);

Result<HostTreePtr> ParseHosts(const RawConfig& raw);
Result<std::string> HostWithDefaultPort(std::string_view host, std::string_view defPort);
std::string ParsePureDNSServer(std::string_view entry);
Result<std::vector<NameServer>> ParseNameServer(const std::vector<std::string>& entries, bool respectRules,
                                                bool preferH3);
Result<std::vector<Policy>> ParseNameServerPolicy(const std::optional<ValueMap>& policies,
                                                  const RuleProviderTable& providers, bool respectRules,
                                                  bool preferH3);
Result<DNS> ParseDNS(const RawConfig& raw, HostTreePtr hosts, const RuleProviderTable& providers);

Result<std::vector<IPMatcherPtr>> ParseIPCIDR(const std::vector<std::string>& entries,
                                              std::shared_ptr<CIDRSet> set, std::string_view label,
                                              const RuleProviderTable& providers);
Result<std::vector<DomainMatcherPtr>> ParseDomain(const std::vector<std::string>& entries,
                                                  std::shared_ptr<DomainSet> set, std::string_view label,
                                                  const RuleProviderTable& providers);
Result<IPMatcherPtr> ParseIPRuleSet(const std::string& name, std::string_view label,
                                    const RuleProviderTable& providers);
Result<DomainMatcherPtr> ParseDomainRuleSet(const std::string& name, std::string_view label,
                                            const RuleProviderTable& providers);
Result<SnifferConfig> ParseSniffer(const RawSniffer& raw, const RuleProviderTable& providers);

}  // namespace zentra::config
