/*
 * Answers a rule by asking the named provider, looked up afresh on each match. Source-side rules
 * reuse the provider's destination check on exchanged metadata. The domain and address matchers
 * fill temporary metadata and take the same path.
 */
#include "rules/provider/rule_set.h"

#include <utility>

#include "rules/provider/provider.h"

namespace zentra::rules::provider {
namespace {

// Exchanges the source and destination sides of the metadata for as long as
// it lives.
class SwapSides {
 public:
  // Exchanging twice restores the original, so constructor and destructor make the same call.
  explicit SwapSides(constant::Metadata& m) : m_(m) { Swap(); }
  ~SwapSides() { Swap(); }
  SwapSides(const SwapSides&) = delete;
  SwapSides& operator=(const SwapSides&) = delete;

 private:
  void Swap() {
    using std::swap;
    swap(m_.SrcIP, m_.DstIP);
    swap(m_.SrcPort, m_.DstPort);
    swap(m_.SrcIPASN, m_.DstIPASN);
    swap(m_.SrcGeoIP, m_.DstGeoIP);
  }
  constant::Metadata& m_;
};

}  // namespace

RuleSet::RuleSet(std::string providerName, std::string adapter, bool source, bool noResolve)
    : ruleProviderName_(std::move(providerName)),
      adapter_(std::move(adapter)),
      isSrc_(source),
      noResolveIP_(noResolve || source) {}

std::pair<bool, std::string> RuleSet::Match(constant::Metadata& metadata,
                                            const constant::RuleMatchHelper& helper) const {
  auto provider = FindRuleProvider(ruleProviderName_);
  if (!provider) return {false, ""};
  // `ResolveIP` stays empty in this fresh helper unless resolution is allowed, and an empty hook
  // is skipped by the IP strategy.
  constant::RuleMatchHelper use;
  use.FindProcess = helper.FindProcess;
  if (isSrc_) {
    // The result is computed before `swapped` is destroyed, so the caller gets its metadata back
    // in order.
    SwapSides swapped(metadata);
    return {provider->Match(metadata, use), adapter_};
  }
  if (!noResolveIP_) use.ResolveIP = helper.ResolveIP;
  return {provider->Match(metadata, use), adapter_};
}

bool RuleSet::MatchDomain(std::string_view host) const {
  constant::Metadata m;
  m.Host = std::string(host);
  return Match(m, {}).first;
}

// The address goes in as the destination, so such a matcher needs `source` false.
bool RuleSet::MatchIp(const ::zentra::common::netip::Addr& ip) const {
  constant::Metadata m;
  m.DstIP = ip;
  return Match(m, {}).first;
}

constant::RulePtr NewRuleSet(const std::string& providerName, const std::string& adapter,
                             const std::vector<std::string>& params) {
  auto p = rules::common::ParseParams(params);
  return std::make_shared<RuleSet>(providerName, adapter, p.source, p.noResolve);
}

}  // namespace zentra::rules::provider
