/*
 * Pins down how rule lines are split and how parameters are read, with one table for each
 * function. The tables also fix the results for odd input, such as empty lines, missing pieces and
 * surplus ones, which the parser accepts without an error.
 */
#include "rules/common/base.h"

#include <gtest/gtest.h>

namespace zentra::rules::common {
namespace {

// One line with the pieces expected from it; `needTarget` is handed to the parser unchanged.
struct SplitCase {
  const char* line;
  bool needTarget;
  const char* type;
  const char* payload;
  const char* target;
  std::vector<std::string> params;
};

// Covers the three layouts with and without a target. In "DST-PORT,80,443,PROXY" the kind is not a
// comma kind, so 443 lands in the target and PROXY among the parameters.
TEST(ParseRulePayload, Table) {
  const SplitCase cases[] = {
      {"DOMAIN,a.com,PROXY", true, "DOMAIN", "a.com", "PROXY", {}},
      {"domain-Suffix , A.com , Proxy", true, "DOMAIN-SUFFIX", "A.com", "Proxy", {}},
      {"IP-CIDR,1.0.0.0/8,DIRECT,no-resolve", true, "IP-CIDR", "1.0.0.0/8", "DIRECT", {"no-resolve"}},
      {"IP-CIDR,1.0.0.0/8,DIRECT,src,no-resolve", true, "IP-CIDR", "1.0.0.0/8", "DIRECT",
       {"src", "no-resolve"}},
      {"IP-CIDR,1.0.0.0/8,no-resolve", false, "IP-CIDR", "1.0.0.0/8", "", {"no-resolve"}},
      {"MATCH,DIRECT", true, "MATCH", "", "DIRECT", {}},
      {"MATCH,DIRECT,extra,more", true, "MATCH", "", "DIRECT", {}},
      {"MATCH", true, "MATCH", "", "", {}},
      {"DOMAIN-REGEX,^a{1, 3}\\.com$,PROXY", true, "DOMAIN-REGEX", "^a{1,3}\\.com$", "PROXY", {}},
      {"AND,((DOMAIN,a.com),(NETWORK,tcp)),PROXY", true, "AND",
       "((DOMAIN,a.com),(NETWORK,tcp))", "PROXY", {}},
      // A trailing parameter of a comma kind becomes its target.
      {"AND,((DOMAIN,a.com)),PROXY,no-resolve", true, "AND", "((DOMAIN,a.com)),PROXY",
       "no-resolve", {}},
      {"OR,((DOMAIN,a.com),(NETWORK,tcp))", false, "OR", "((DOMAIN,a.com),(NETWORK,tcp))", "", {}},
      {"\tDOMAIN,a.com,PROXY", true, "\tDOMAIN", "a.com", "PROXY", {}},
      {"DOMAIN,,PROXY", true, "DOMAIN", "", "PROXY", {}},
      {"DOMAIN", true, "DOMAIN", "", "", {}},
      {"", true, "", "", "", {}},
      {"DST-PORT,80,443,PROXY", true, "DST-PORT", "80", "443", {"PROXY"}},
  };
  for (const auto& c : cases) {
    auto r = ParseRulePayload(c.line, c.needTarget);
    // The line is printed on failure, as the loop alone would not tell which row broke.
    EXPECT_EQ(r.type, c.type) << c.line;
    EXPECT_EQ(r.payload, c.payload) << c.line;
    EXPECT_EQ(r.target, c.target) << c.line;
    EXPECT_EQ(r.params, c.params) << c.line;
  }
}

// Order does not matter and unknown words are ignored; "SRC" and "NO-RESOLVE" count as unknown.
TEST(ParseParams, SourceImpliesNoResolveAndWordsAreCaseSensitive) {
  struct Case {
    std::vector<std::string> params;
    bool source, noResolve;
  } cases[] = {
      {{}, false, false},
      {{"no-resolve"}, false, true},
      {{"NO-RESOLVE"}, false, false},
      {{"src"}, true, true},
      {{"no-resolve", "src"}, true, true},
      {{"SRC", "other"}, false, false},
  };
  for (const auto& c : cases) {
    auto p = ParseParams(c.params);
    EXPECT_EQ(p.source, c.source);
    EXPECT_EQ(p.noResolve, c.noResolve);
  }
}

}  // namespace
}  // namespace zentra::rules::common
