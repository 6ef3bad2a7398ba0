/*
 * Checks the way from a written rule line to a rule object: ParseRulePayload splits the line,
 * ParseRule builds the rule, and the tests compare its kind, payload, target or error text.
 * Address rules are also matched with a recording callback, to see whether their parameters got
 * through. One test passes a sub-rule table and follows a match into a named list.
 */
#include "rules/parser.h"

#include <gtest/gtest.h>

namespace zentra::rules {
namespace {

using common::ParseRulePayload;

// Passes no sub-rule table, so it is meant for lines other than SUB-RULE. `needTarget` tells the
// splitter whether the line carries a target field.
Result<common::RulePtr> FromLine(const std::string& line, bool needTarget = true) {
  auto p = ParseRulePayload(line, needTarget);
  return ParseRule(p.type, p.payload, p.target, p.params, nullptr);
}

TEST(ParseRule, Errors) {
  // The leading tab is kept as part of the keyword, which therefore is not found. In the last case
  // the splitter takes PROXY as the target and leaves a payload with three "(" and two ")".
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"", "missing subsequent parameters: "},
      {"DOMAIN", "missing subsequent parameters: DOMAIN"},
      {"DOMAIN,,PROXY", "missing subsequent parameters: DOMAIN"},
      {"\tDOMAIN,a.com,PROXY", "unsupported rule type: \tDOMAIN"},
      {"NOPE,x,PROXY", "unsupported rule type: NOPE"},
      {"UID,501,PROXY", "uid rule not support this platform"},
      {"IP-CIDR,1.2.3.4,PROXY", "payloadRule error"},
      {"DSCP,64,PROXY", "DSCP couldn't be negative or exceed 63"},
      {"NOT,((DOMAIN,a.com),(DOMAIN,b.com)),PROXY", "not rule must contain one rule"},
      {"AND,((DOMAIN,a.com),(DOMAIN,b.com),PROXY", "format error is missing )"},
  };
  for (const auto& c : cases) {
    auto r = FromLine(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().Text(), c.want) << c.line;
  }
  // Calls ParseRule directly, because the splitter would turn the keyword into upper case and hide
  // that ParseRule does not.
  auto lower = ParseRule("domain", "a.com", "P", {}, nullptr);
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().Text(), "unsupported rule type: domain");
}

TEST(ParseRule, KeywordsGiveTheirKinds) {
  using constant::RuleType;
  // `payload` is what the rule reports, not what was written: hosts and networks come back in
  // lower case, and the comma inside the regex survives the split but loses the space after it.
  // The kind can follow a parameter too, as "src" turns IP-CIDR6 into SrcIPCIDR. For MATCH the
  // first field is the target, and it may be missing.
  struct Case {
    const char* line;
    RuleType kind;
    const char* payload;
    const char* target;
  } cases[] = {
      {"domain,A.com,P", RuleType::Domain, "a.com", "P"},
      {"DOMAIN-SUFFIX,a.com,P", RuleType::DomainSuffix, "a.com", "P"},
      {"DOMAIN-KEYWORD,a,P", RuleType::DomainKeyword, "a", "P"},
      {"DOMAIN-REGEX,^a{1, 2}$,P", RuleType::DomainRegex, "^a{1,2}$", "P"},
      {"DOMAIN-WILDCARD,*.A.com,P", RuleType::DomainWildcard, "*.a.com", "P"},
      {"IP-CIDR,10.0.0.0/8,P", RuleType::IPCIDR, "10.0.0.0/8", "P"},
      {"IP-CIDR6,::/0,P,src", RuleType::SrcIPCIDR, "::/0", "P"},
      {"SRC-IP-CIDR,10.0.0.0/8,P", RuleType::SrcIPCIDR, "10.0.0.0/8", "P"},
      {"IP-SUFFIX,0.0.0.1/8,P", RuleType::IPSuffix, "0.0.0.1/8", "P"},
      {"SRC-IP-SUFFIX,0.0.0.1/8,P", RuleType::SrcIPSuffix, "0.0.0.1/8", "P"},
      {"DST-PORT,80/443,P", RuleType::DstPort, "80/443", "P"},
      {"SRC-PORT,80,P", RuleType::SrcPort, "80", "P"},
      {"IN-PORT,7890,P", RuleType::InPort, "7890", "P"},
      {"NETWORK,UDP,P", RuleType::Network, "udp", "P"},
      {"IN-TYPE,socks,P", RuleType::InType, "SOCKS", "P"},
      {"IN-USER,alice,P", RuleType::InUser, "alice", "P"},
      {"IN-NAME,mixed,P", RuleType::InName, "mixed", "P"},
      {"DSCP,46,P", RuleType::DSCP, "46", "P"},
      {"MATCH,P,extra", RuleType::MATCH, "", "P"},
      {"MATCH", RuleType::MATCH, "", ""},
      {"AND,((DOMAIN,a.com),(NETWORK,tcp)),P", RuleType::AND, "((Domain,a.com) && (Network,tcp))",
       "P"},
      {"OR,((DOMAIN,a.com),(NETWORK,tcp)),P", RuleType::OR, "((Domain,a.com) || (Network,tcp))",
       "P"},
      {"NOT,((DOMAIN,a.com)),P", RuleType::NOT, "(!(Domain,a.com))", "P"},
  };
  for (const auto& c : cases) {
    auto r = FromLine(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error().Text();
    EXPECT_EQ((*r)->RuleType(), c.kind) << c.line;
    EXPECT_EQ((*r)->Payload(), c.payload) << c.line;
    EXPECT_EQ((*r)->Adapter(), c.target) << c.line;
  }
}

TEST(ParseRule, ParametersReachAddressRules) {
  // Parameters are compared with their case, so NO-RESOLVE has no effect and the look-up is still
  // asked for. A rule on the source address asks for none, whether "src" or the keyword makes it
  // one.
  struct Case {
    const char* line;
    bool wantResolve;
  } cases[] = {
      {"IP-CIDR,10.0.0.0/8,P", true},
      {"IP-CIDR,10.0.0.0/8,P,no-resolve", false},
      {"IP-CIDR,10.0.0.0/8,P,NO-RESOLVE", true},
      {"IP-SUFFIX,0.0.0.1/8,P,src", false},
      {"SRC-IP-CIDR,10.0.0.0/8,P", false},
  };
  for (const auto& c : cases) {
    auto r = FromLine(c.line);
    ASSERT_TRUE(r) << c.line;
    constant::Metadata m;
    m.Host = "example.com";
    bool resolved = false;
    constant::RuleMatchHelper h;
    // Only records the request. The connection has a host but no address, the state in which a
    // destination rule needs a look-up.
    h.ResolveIP = [&] { resolved = true; };
    (*r)->Match(m, h);
    EXPECT_EQ(resolved, c.wantResolve) << c.line;
  }
  // Without a target the parameter stays a parameter.
  auto r = FromLine("IP-CIDR,10.0.0.0/8,no-resolve", false);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Adapter(), "");
}

TEST(ParseRule, SubRuleThroughTheTable) {
  auto map = std::make_shared<common::SubRuleMap>();
  (*map)["inner"] = {*ParseRule("DOMAIN", "a.com", "ProxyA", {}, nullptr)};
  // For SUB-RULE the target field names a list in the table, not an outbound.
  auto p = ParseRulePayload("SUB-RULE,(NETWORK,tcp),inner", true);
  auto r = ParseRule(p.type, p.payload, p.target, p.params, map);
  ASSERT_TRUE(r) << r.error().Text();
  constant::Metadata m;
  m.Host = "a.com";
  // The connection's default network meets the tcp condition, so the walk enters "inner" and the
  // answer is that rule's target, ProxyA.
  EXPECT_EQ((*r)->Match(m, {}), (std::pair<bool, std::string>{true, "ProxyA"}));
}

}  // namespace
}  // namespace zentra::rules
