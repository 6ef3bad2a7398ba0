#pragma once
// The "RULE-SET" rule: matches when the named rule provider does. The
// provider is looked up in the tunnel's current table at match time, so a new
// configuration's providers take effect with its rules. Also serves as a
// domain or address matcher for configuration lists ("rule-set:name").

#include <string>

#include "constant/rule.h"
#include "rules/common/base.h"

namespace zentra::rules::provider {

class RuleSet final : public rules::common::Base, public constant::DomainMatcher, public constant::IpMatcher {
 public:
  /// `source` matches on the source side (and implies no resolution).
  RuleSet(std::string providerName, std::string adapter, bool source, bool noResolve);

  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(constant::Metadata& metadata,
                                     const constant::RuleMatchHelper& helper) const override;
  std::string Payload() const override { return ruleProviderName_; }
  std::vector<std::string> ProviderNames() const override { return {ruleProviderName_}; }
  constant::RuleType RuleType() const override { return constant::RuleType::RuleSet; }

  bool MatchDomain(std::string_view host) const override;
  bool MatchIp(const ::zentra::common::netip::Addr& ip) const override;

 private:
  std::string ruleProviderName_;
  std::string adapter_;
  bool isSrc_;
  bool noResolveIP_;
};

/// The rule of a "RULE-SET" line: "src" sets the source side and then also
/// no resolution; otherwise "no-resolve" sets no resolution.
constant::RulePtr NewRuleSet(const std::string& providerName, const std::string& adapter,
                             const std::vector<std::string>& params);

}  // namespace zentra::rules::provider
