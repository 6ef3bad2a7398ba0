/*
 * Exercises the logic rules end to end: payload text goes through the NewAND, NewOR, NewNOT and
 * NewSubRule constructors, which hand each element to the real ParseRule, and the finished rule is
 * matched against small hand-made connections. Expected error texts are compared word for word, so
 * rewording a message breaks these tests. The sub-rule tests also depend on order: the table is
 * filled first, ReleaseSubRuleCycles runs next, and matching comes last. FindElementRanges is
 * tested directly for the byte positions and number of groups it returns.
 */
#include "rules/logic/logic.h"

#include <gtest/gtest.h>

#include "rules/parser.h"

namespace zentra::rules::logic {
namespace {

const ParseRuleFunc kParse = ParseRule;

// Leaves the destination address unset, so an address rule has nothing to compare until a test
// fills it in.
Metadata Conn(std::string host, constant::NetWork net = constant::NetWork::TCP) {
  Metadata m;
  m.Host = std::move(host);
  m.NetWork = net;
  return m;
}

// Takes the connection by value because Match wants a mutable reference; temporaries can be passed
// and the caller's copy stays as it was. The empty helper offers no look-up.
bool Matches(const RulePtr& r, Metadata m) { return r->Match(m, {}).first; }

TEST(Logic, AndOrNotMatching) {
  auto andWrapped = NewAND("((DOMAIN,a.com),(NETWORK,tcp))", "P", kParse);
  auto andBare = NewAND("(DOMAIN,a.com),(NETWORK,tcp)", "P", kParse);
  auto orRule = NewOR("((DOMAIN,a.com),(DOMAIN,b.com))", "P", kParse);
  auto notRule = NewNOT("((DOMAIN,a.com))", "P", kParse);
  ASSERT_TRUE(andWrapped && andBare && orRule && notRule);
  // Each case refers to a pointer held in the results above, so those results must outlive the
  // loop.
  struct Case {
    const RulePtr& rule;
    Metadata m;
    bool want;
  } cases[] = {
      {*andWrapped, Conn("a.com"), true},
      {*andWrapped, Conn("a.com", constant::NetWork::UDP), false},
      {*andBare, Conn("a.com"), true},
      {*andBare, Conn("b.com"), false},
      {*orRule, Conn("b.com"), true},
      {*orRule, Conn("c.com"), false},
      {*notRule, Conn("a.com"), false},
      {*notRule, Conn("c.com"), true},
  };
  for (auto& c : cases) EXPECT_EQ(Matches(c.rule, c.m), c.want) << c.rule->Payload();
  EXPECT_EQ((*andWrapped)->Adapter(), "P");
}

// A lone pair of parentheses counts as the wrapper around the list, not as an element. AND over no
// elements is true, OR over none is false, and NOT refuses the count of zero.
TEST(Logic, SingleGroupHasNoElements) {
  auto a = NewAND("(DOMAIN,a.com)", "P", kParse);
  auto o = NewOR("(DOMAIN,a.com)", "P", kParse);
  ASSERT_TRUE(a && o);
  EXPECT_TRUE(Matches(*a, Conn("zzz")));
  EXPECT_FALSE(Matches(*o, Conn("a.com")));
  EXPECT_EQ(NewNOT("(DOMAIN,a.com)", "P", kParse).error().Text(), "not rule must contain one rule");
}

TEST(Logic, CanonicalPayloadAndNesting) {
  auto a = NewAND("((DOMAIN,A.com),(NETWORK,TCP))", "P", kParse);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Payload(), "((Domain,a.com) && (Network,tcp))");
  // Asked twice because the first call replaces the stored text with the canonical form; the
  // second must not convert it again.
  EXPECT_EQ((*a)->Payload(), "((Domain,a.com) && (Network,tcp))");

  auto nested = NewOR("((AND,((DOMAIN,a.com),(NETWORK,udp))),(NOT,((DOMAIN-SUFFIX,b.com))))",
                      "P", kParse);
  ASSERT_TRUE(nested) << nested.error().Text();
  EXPECT_EQ((*nested)->Payload(),
            "((AND,((Domain,a.com) && (Network,udp))) || (NOT,(!(DomainSuffix,b.com))))");
  // The AND branch needs both a.com and UDP. Below, c.com over TCP fails that branch but passes
  // the NOT, while x.b.com fails both.
  EXPECT_TRUE(Matches(*nested, Conn("a.com", constant::NetWork::UDP)));
  EXPECT_TRUE(Matches(*nested, Conn("c.com")));
  EXPECT_FALSE(Matches(*nested, Conn("x.b.com")));
}

TEST(Logic, ElementParametersAndTextOutsideGroups) {
  // Text between and around the groups is ignored, and the third field of the first group stays
  // with that element as its parameter.
  auto r = NewAND("junk (IP-CIDR,10.0.0.0/8,no-resolve) and (NETWORK,tcp) tail", "P", kParse);
  ASSERT_TRUE(r) << r.error().Text();
  Metadata m = Conn("example.com");
  bool resolved = false;
  RuleMatchHelper h;
  h.ResolveIP = [&] { resolved = true; };
  // With no address yet the IP-CIDR element fails, and its no-resolve parameter keeps the callback
  // from being called.
  EXPECT_FALSE((*r)->Match(m, h).first);
  EXPECT_FALSE(resolved);
  m.DstIP = *common::netip::ParseAddr("10.1.2.3");
  EXPECT_TRUE((*r)->Match(m, h).first);
}

// The tunnel's side of a deferred look-up: an action asked for while the
// address is unknown only marks the match as pending; the answer is dropped,
// the address filled in, and the rule matched again.
std::pair<bool, std::string> MatchResolvingLater(const RulePtr& r, Metadata& m, const char* address,
                                                 int& passes) {
  // Runs at most twice: once an address has been filled in, `resolved` stops a further request
  // from marking the match as pending.
  for (bool resolved = false;;) {
    bool pending = false;
    RuleMatchHelper h;
    h.ResolveIP = [&] {
      if (!resolved && !m.Host.empty() && !m.DstIP.IsValid()) pending = true;
    };
    ++passes;
    auto answer = r->Match(m, h);
    if (!pending) return answer;
    // Written through the reference, so the caller's connection keeps the address after the call.
    m.DstIP = *common::netip::ParseAddr(address);
    resolved = true;
  }
}

TEST(Logic, DeferredResolutionMatchesAgain) {
  auto notIn = NewNOT("((IP-CIDR,10.0.0.0/8))", "P", kParse);
  auto domainFirst = NewAND("((DOMAIN,a.com),(IP-CIDR,10.0.0.0/8))", "P", kParse);
  ASSERT_TRUE(notIn && domainFirst);
  struct Case {
    const RulePtr& rule;
    const char* host;
    bool want;
    int wantPasses;
  } cases[] = {
      {*notIn, "a.com", false, 2},        // the first, unresolved answer (true) is dropped
      {*domainFirst, "a.com", true, 2},
      {*domainFirst, "b.com", false, 1},  // the domain fails first: nothing to resolve
  };
  for (const auto& c : cases) {
    Metadata m = Conn(c.host);
    int passes = 0;
    EXPECT_EQ(MatchResolvingLater(c.rule, m, "10.1.2.3", passes).first, c.want) << c.rule->Payload();
    EXPECT_EQ(passes, c.wantPasses) << c.rule->Payload();
  }
}

TEST(Logic, Errors) {
  // One bad element fails the whole rule, even after a good one. "(DOMAIN,a.com))(" has two
  // parentheses of each kind, so only their order reveals the error. MATCH and SUB-RULE are known
  // keywords but are refused as elements, while errors from an element's own constructor come
  // through unchanged.
  struct Case {
    const char* payload;
    const char* want;
  } cases[] = {
      {"DOMAIN,a.com", "payload format error"},
      {"((DOMAIN,a.com)", "format error is missing )"},
      {"(DOMAIN,a.com))(", "missing '('"},
      {"((DOMAIN,a.com),(MATCH,x))", "unsupported rule type [MATCH] on logic rule"},
      {"((DOMAIN,a.com),(SUB-RULE,(x)))", "unsupported rule type [SUB-RULE] on logic rule"},
      {"((DOMAIN,a.com),())", "[] format is error"},
      {"((DOMAIN,a.com),(BOGUS,x))", "unsupported rule type: BOGUS"},
      {"((DOMAIN,a.com),(IP-CIDR,nope))", "payloadRule error"},
  };
  for (const auto& c : cases) {
    auto r = NewAND(c.payload, "P", kParse);
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error().Text(), c.want) << c.payload;
  }
  EXPECT_EQ(NewNOT("((DOMAIN,a.com),(DOMAIN,b.com))", "P", kParse).error().Text(),
            "not rule must contain one rule");
}

// "((NOT,((NOT,((DOMAIN,a.com))))))": each NOT adds two parentheses.
std::string NestedNot(std::size_t levels) {
  // Opens 2 + 2 * levels parentheses before the innermost rule: 200 levels nest 402 deep, 12000
  // levels 24002 deep.
  std::string s = "((";
  for (std::size_t i = 0; i < levels; ++i) s += "NOT,((";
  s += "DOMAIN,a.com";
  for (std::size_t i = 0; i < levels; ++i) s += "))";
  return s + "))";
}

// Elements are parsed by recursion, so the depth has to be checked on the outermost text first.
// The two leading parentheses and six bytes per level put the 1001st "(" at offset 2 + 499 * 6 + 4
// = 3000, the position in the message.
TEST(Logic, NestingIsBoundedBeforeParsing) {
  auto deep = NewAND(NestedNot(12000), "P", kParse);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "logic rule nested deeper than 1000 levels at offset 3000");
  auto ok = NewAND(NestedNot(200), "P", kParse);
  ASSERT_TRUE(ok) << ok.error().Text();
  // Two hundred NOTs: an even count matches what the innermost matches.
  EXPECT_TRUE(Matches(*ok, Conn("a.com")));
  EXPECT_FALSE(Matches(*ok, Conn("b.com")));
}

TEST(FindElementRanges, ManyTopLevelGroupsInOnePass) {
  std::string text = "(";
  for (int i = 0; i < 20000; ++i) text += "(DOMAIN,a" + std::to_string(i) + ".com),";
  // Turns the last comma into the ")" that closes the wrapper. The groups are siblings only two
  // deep, so the nesting limit does not apply to their number.
  text.back() = ')';
  auto r = FindElementRanges(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 20000u);
}

TEST(SubRule, WalksNamedListsAndAnswersInnerTarget) {
  auto map = std::make_shared<common::SubRuleMap>();
  // The list "deeper" does not exist yet, and construction still succeeds: names are looked up
  // when the rule is matched.
  auto inner = NewSubRule("(DOMAIN-SUFFIX,b.com)", "deeper", map, kParse);
  ASSERT_TRUE(inner);
  (*map)["list"] = {*ParseRule("DOMAIN", "a.com", "ProxyA", {}, nullptr), *inner,
                    *ParseRule("MATCH", "", "Never", {}, nullptr)};
  (*map)["deeper"] = {*ParseRule("NETWORK", "udp", "ProxyU", {}, nullptr)};
  // Must come after the rules are stored, since it works on what the table holds. The rule built
  // next is not in the table and keeps its owning reference.
  ReleaseSubRuleCycles(*map);

  auto sub = NewSubRule("(NETWORK,tcp)", "list", map, kParse);
  ASSERT_TRUE(sub) << sub.error().Text();
  EXPECT_EQ((*sub)->Payload(), "(NETWORK,tcp)");
  EXPECT_EQ((*sub)->RuleType(), constant::RuleType::SubRules);

  Metadata a = Conn("a.com");
  EXPECT_EQ((*sub)->Match(a, {}), (std::pair<bool, std::string>{true, "ProxyA"}));
  // A nested list that yields nothing leaves the nested rule unmatched, so
  // the walk goes on to the next rule of the outer list.
  Metadata b = Conn("x.b.com");
  EXPECT_EQ((*sub)->Match(b, {}), (std::pair<bool, std::string>{true, "Never"}));
  Metadata c = Conn("c.com");
  EXPECT_EQ((*sub)->Match(c, {}), (std::pair<bool, std::string>{true, "Never"}));
  // The condition fails for UDP, so nothing inside is asked.
  Metadata u = Conn("a.com", constant::NetWork::UDP);
  EXPECT_FALSE((*sub)->Match(u, {}).first);
  // Directly nested: the inner list's own target comes back.
  Metadata nu = Conn("x.b.com", constant::NetWork::UDP);
  EXPECT_EQ((*inner)->Match(nu, {}), (std::pair<bool, std::string>{true, "ProxyU"}));

  // An unknown list name is no construction error; the rule just never matches.
  auto unknown = NewSubRule("(NETWORK,tcp)", "missing", map, kParse);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(Matches(*unknown, Conn("a.com")));
}

TEST(SubRule, TableHoldingItsOwnSubRuleIsFreed) {
  auto map = std::make_shared<common::SubRuleMap>();
  auto inner = NewSubRule("(NETWORK,tcp)", "deeper", map, kParse);
  ASSERT_TRUE(inner);
  (*map)["list"] = {*inner};
  (*map)["deeper"] = {*ParseRule("MATCH", "", "ProxyD", {}, nullptr)};
  ReleaseSubRuleCycles(*map);

  std::weak_ptr<const common::SubRuleMap> watch = map;
  // Holds the rule itself beyond the table's life, so that the table's release can be told apart
  // from the rule's.
  RulePtr kept = *inner;
  inner->reset();
  EXPECT_TRUE(Matches(kept, Conn("a.com")));
  // Drops the last owner. Had the stored rule kept its owning pointer, table and rule would hold
  // each other and `watch` would not expire.
  map.reset();
  EXPECT_TRUE(watch.expired());
  // A rule that outlives its table matches nothing.
  EXPECT_FALSE(Matches(kept, Conn("a.com")));
}

// Bare text gives no element and two groups give two, so both fail on the count; AND reports the
// same kind of bare text as a format error.
TEST(SubRule, NeedsExactlyOneCondition) {
  auto map = std::make_shared<common::SubRuleMap>();
  EXPECT_EQ(NewSubRule("NETWORK,tcp", "x", map, kParse).error().Text(),
            "Sub-Rule rule must contain one rule");
  EXPECT_EQ(NewSubRule("(DOMAIN,a.com),(DOMAIN,b.com)", "x", map, kParse).error().Text(),
            "Sub-Rule rule must contain one rule");
}

// The second element runs from byte 7 to byte 13. The "(2)" at bytes 10 to 12 lies inside it and
// is left for that element's own parse.
TEST(FindElementRanges, PicksTopLevelGroups) {
  auto r = FindElementRanges("((A,1),(B,(2)))");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].start, 1u);
  EXPECT_EQ((*r)[1].start, 7u);
  EXPECT_EQ((*r)[1].end, 13u);
}

}  // namespace
}  // namespace zentra::rules::logic
