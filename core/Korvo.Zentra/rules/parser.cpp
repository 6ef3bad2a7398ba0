/*
 * Turns the already split pieces of a rule line into a rule object. ParseRule checks that a
 * payload is there, finds the keyword in a fixed table and calls the builder stored under it.
 * Builders for logic rules are handed ParseRule again through Self, so nested elements take the
 * same path and accept the same keywords, less those the logic code refuses. The only state is two
 * function-local constants, built on first use and read afterwards.
 */
#include "rules/parser.h"

#include <unordered_map>

#include "rules/common/dscp.h"
#include "rules/common/geo.h"
#include "rules/common/domain.h"
#include "rules/common/inbound.h"
#include "rules/common/ipcidr.h"
#include "rules/common/match.h"
#include "rules/common/network.h"
#include "rules/common/port.h"
#include "rules/common/process.h"
#include "rules/logic/logic.h"
#include "rules/provider/rule_set.h"

namespace zentra::rules {

namespace {

using namespace common;
using constant::RuleType;

// Holds references only and lives for one builder call; a builder must not keep it.
struct Args {
  const std::string& payload;
  const std::string& target;
  const std::vector<std::string>& params;
  const SubRuleMapPtr& subRules;
};

using Builder = Result<RulePtr> (*)(const Args&);

// Wraps constructors that cannot fail. The table stores plain function pointers, so each lambda
// has to return exactly Result<RulePtr>.
Result<RulePtr> Ok(RulePtr r) { return r; }

// Serves IP-CIDR and IP-CIDR6 alike, so the keyword does not restrict the address family here.
Result<RulePtr> BuildIPCIDR(const Args& a) {
  auto p = ParseParams(a.params);
  return NewIPCIDR(a.payload, a.target,
                   {WithIPCIDRSourceIP(p.source), WithIPCIDRNoResolve(p.noResolve)});
}

// Converts a result holding a concrete rule type into one holding the base pointer, as the two
// Result types are unrelated. An error is passed on as it is.
template <class R>
Result<RulePtr> Up(Result<std::shared_ptr<R>> r) {
  if (!r) return Fail(r.error());
  return RulePtr(std::move(*r));
}

Result<RulePtr> BuildGEOIP(const Args& a) {
  auto p = ParseParams(a.params);
  return Up(NewGEOIP(a.payload, a.target, p.source, p.noResolve));
}

Result<RulePtr> BuildIPASN(const Args& a) {
  auto p = ParseParams(a.params);
  return NewIPASN(a.payload, a.target, p.source, p.noResolve);
}

Result<RulePtr> BuildIPSuffix(const Args& a) {
  auto p = ParseParams(a.params);
  return NewIPSuffix(a.payload, a.target, p.source, p.noResolve);
}

// One shared function object for all logic rules; being static, the reference stays valid through
// any depth of nested parsing.
const ParseRuleFunc& Self() {
  static const ParseRuleFunc f = ParseRule;
  return f;
}

// Keys are matched exactly, in upper case. The lambdas must stay without captures to convert to
// Builder.
const std::unordered_map<std::string, Builder>& Table() {
  static const std::unordered_map<std::string, Builder> table = {
      {"DOMAIN", [](const Args& a) { return Ok(NewDomain(a.payload, a.target)); }},
      {"DOMAIN-SUFFIX", [](const Args& a) { return Ok(NewDomainSuffix(a.payload, a.target)); }},
      {"DOMAIN-KEYWORD", [](const Args& a) { return Ok(NewDomainKeyword(a.payload, a.target)); }},
      {"DOMAIN-REGEX", [](const Args& a) { return NewDomainRegex(a.payload, a.target); }},
      {"DOMAIN-WILDCARD",
       [](const Args& a) { return Ok(NewDomainWildcard(a.payload, a.target)); }},
      {"IP-CIDR", BuildIPCIDR},
      {"IP-CIDR6", BuildIPCIDR},
      {"SRC-IP-CIDR",
       [](const Args& a) {
         // The SRC- forms fix both flags themselves and do not read the line's parameters, so
         // "src" or "no-resolve" after them changes nothing.
         return NewIPCIDR(a.payload, a.target,
                          {WithIPCIDRSourceIP(true), WithIPCIDRNoResolve(true)});
       }},
      {"IP-SUFFIX", BuildIPSuffix},
      {"GEOSITE", [](const Args& a) { return Up(NewGEOSITE(a.payload, a.target)); }},
      {"GEOIP", BuildGEOIP},
      {"SRC-GEOIP", [](const Args& a) { return Up(NewGEOIP(a.payload, a.target, true, true)); }},
      {"IP-ASN", BuildIPASN},
      {"SRC-IP-ASN", [](const Args& a) { return NewIPASN(a.payload, a.target, true, true); }},
      {"SRC-IP-SUFFIX",
       [](const Args& a) { return NewIPSuffix(a.payload, a.target, true, true); }},
      {"DST-PORT", [](const Args& a) { return NewPort(a.payload, a.target, RuleType::DstPort); }},
      {"SRC-PORT", [](const Args& a) { return NewPort(a.payload, a.target, RuleType::SrcPort); }},
      {"IN-PORT", [](const Args& a) { return NewPort(a.payload, a.target, RuleType::InPort); }},
      {"NETWORK", [](const Args& a) { return NewNetworkType(a.payload, a.target); }},
      {"IN-TYPE", [](const Args& a) { return NewInType(a.payload, a.target); }},
      {"IN-USER", [](const Args& a) { return NewInUser(a.payload, a.target); }},
      {"IN-NAME", [](const Args& a) { return NewInName(a.payload, a.target); }},
      {"DSCP", [](const Args& a) { return NewDSCP(a.payload, a.target); }},
      {"MATCH", [](const Args& a) { return Ok(NewMatch(a.target)); }},
      {"PROCESS-NAME", [](const Args& a) { return NewProcess(a.payload, a.target, true, false); }},
      {"PROCESS-PATH", [](const Args& a) { return NewProcess(a.payload, a.target, false, false); }},
      {"PROCESS-NAME-REGEX", [](const Args& a) { return NewProcess(a.payload, a.target, true, true); }},
      {"PROCESS-PATH-REGEX", [](const Args& a) { return NewProcess(a.payload, a.target, false, true); }},
      {"RULE-SET", [](const Args& a) { return Ok(provider::NewRuleSet(a.payload, a.target, a.params)); }},
      {"UID",
       [](const Args&) -> Result<RulePtr> {
         // The keyword is listed so that it gets its own message instead of "unsupported rule
         // type". The lambda spells out its return type because Fail alone would not yield a
         // Result<RulePtr>.
         return Fail(Error("uid rule not support this platform"));
       }},
      {"AND", [](const Args& a) { return logic::NewAND(a.payload, a.target, Self()); }},
      {"OR", [](const Args& a) { return logic::NewOR(a.payload, a.target, Self()); }},
      {"NOT", [](const Args& a) { return logic::NewNOT(a.payload, a.target, Self()); }},
      {"SUB-RULE",
       [](const Args& a) { return logic::NewSubRule(a.payload, a.target, a.subRules, Self()); }},
  };
  return table;
}

}  // namespace

Result<RulePtr> ParseRule(const std::string& type, const std::string& payload,
                          const std::string& target, const std::vector<std::string>& params,
                          const SubRuleMapPtr& subRules) {
  // MATCH alone may lack a payload. This runs before the look-up, so an unknown keyword without a
  // payload reports the missing parameters, and an empty line gives the message with nothing after
  // the colon.
  if (type != "MATCH" && payload.empty())
    return Fail(Errorf("missing subsequent parameters: {}", type));
  const auto& table = Table();
  auto it = table.find(type);
  // No case folding happens here: "domain" is unknown, and callers must pass the keyword in upper
  // case.
  if (it == table.end()) return Fail(Errorf("unsupported rule type: {}", type));
  return it->second(Args{payload, target, params, subRules});
}

}  // namespace zentra::rules
