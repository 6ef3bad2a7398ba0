/*
 * Builds both matcher groups from the same records and compares their answers host by host. After
 * the common ground, the tests pin down where the groups differ: letter case, unknown record types
 * and malformed domains. The negated matcher is checked on top of a succinct group.
 */
#include "component/geodata/router/domain_matcher.h"

#include <gtest/gtest.h>

#include "component/geodata/router/records_testing.h"

namespace zentra::component::geodata::router {
namespace {

using testing::SiteList;

// Builds a one-entry site list and swaps its records into the result, leaving the temporary list
// empty.
DomainList Domains(std::vector<std::pair<Domain::Type, std::string>> d) {
  auto list = SiteList({{"x", std::move(d)}});
  DomainList out;
  out.Swap(list.mutable_entry(0)->mutable_domain());
  return out;
}

TEST(GeositeMatchers, BothGroupsAnswerTheSame) {
  auto d = Domains({{Domain::RootDomain, "ab.cd"},
                    {Domain::Full, "full.test"},
                    {Domain::Plain, "keyw"},
                    {Domain::Regex, "^re[0-9]+\\.test$"}});
  auto succinct = NewSuccinctMatcherGroup(d);
  auto mph = NewMphMatcherGroup(d);
  ASSERT_TRUE(succinct);
  ASSERT_TRUE(mph);
  // The near misses matter most: "xab.cd" lacks the dot before the domain, "a.full.test" is a
  // subdomain of an exact pattern, and "re.test" lacks the digit that the expression requires.
  struct Case {
    const char* host;
    bool match;
  } cases[] = {{"ab.cd", true},    {"x.y.ab.cd", true},  {"xab.cd", false},    {"full.test", true},
               {"a.full.test", false}, {"my-keyw.org", true}, {"re42.test", true}, {"re.test", false},
               {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ((*succinct)->ApplyDomain(c.host), c.match) << "succinct " << c.host;
    EXPECT_EQ((*mph)->ApplyDomain(c.host), c.match) << "mph " << c.host;
  }
  EXPECT_EQ((*succinct)->Count(), 4u);
  EXPECT_EQ((*mph)->Count(), 4u);
}

TEST(GeositeMatchers, CaseHandlingDiffers) {
  auto d = Domains({{Domain::RootDomain, "ab.cd"}, {Domain::Plain, "Ab"}, {Domain::Regex, "[A-Z]q"}});
  auto succinct = *NewSuccinctMatcherGroup(d);
  auto mph = *NewMphMatcherGroup(d);
  // The mph group lower-cases the host; its keyword automaton folds case.
  EXPECT_TRUE(mph->ApplyDomain("X.AB.Cd"));
  // "zab" is unrelated to "ab.cd", so the hit must come from the keyword "Ab" with its case
  // folded.
  EXPECT_TRUE(mph->ApplyDomain("zab"));
  // The host reaches the expression as "zq", which "[A-Z]" does not match.
  EXPECT_FALSE(mph->ApplyDomain("Zq"));
  // The succinct group's keywords are byte-exact.
  EXPECT_FALSE(succinct->ApplyDomain("zab.ef"));
  // Here the expression sees the host unchanged, so the capital Z matches.
  EXPECT_TRUE(succinct->ApplyDomain("Zq"));
}

TEST(GeositeMatchers, UnknownTypesAndBadPatterns) {
  DomainList d = Domains({{Domain::Full, "a.test"}});
  // The cast puts a number outside the known types into the record, as a file with a newer type
  // could.
  d.Add()->set_type(static_cast<Domain::Type>(7));
  auto succinct = NewSuccinctMatcherGroup(d);
  ASSERT_TRUE(succinct);
  EXPECT_EQ((*succinct)->Count(), 2u);  // the skipped record counts
  auto mph = NewMphMatcherGroup(d);
  ASSERT_FALSE(mph);
  EXPECT_EQ(mph.error().Text(), "unsupported domain type 7");

  // The unclosed parenthesis does not compile, which fails both groups.
  EXPECT_FALSE(NewSuccinctMatcherGroup(Domains({{Domain::Regex, "(x"}})));
  EXPECT_FALSE(NewMphMatcherGroup(Domains({{Domain::Regex, "(x"}})));
  // The empty label in "a..b" is refused by the domain trie, while the mph group accepts the same
  // text as an exact pattern.
  EXPECT_FALSE(NewSuccinctMatcherGroup(Domains({{Domain::Full, "a..b"}})));
  EXPECT_TRUE(NewMphMatcherGroup(Domains({{Domain::Full, "a..b"}})));
}

// The inner matcher holds a domain and an exact record, and the negation must report those 2
// records rather than a count of its own.
TEST(GeositeMatchers, NegationKeepsTheCount) {
  auto inner = *NewSuccinctMatcherGroup(Domains({{Domain::RootDomain, "ab.cd"}, {Domain::Full, "x.y"}}));
  auto neg = NewNotDomainMatcherGroup(inner);
  EXPECT_FALSE(neg->ApplyDomain("w.ab.cd"));
  EXPECT_TRUE(neg->ApplyDomain("other.test"));
  EXPECT_EQ(neg->Count(), 2u);
}

}  // namespace
}  // namespace zentra::component::geodata::router
