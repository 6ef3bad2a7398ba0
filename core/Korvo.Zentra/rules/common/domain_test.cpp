/*
 * Checks the five host rules through their factories and the common Rule interface. It covers
 * which hosts match, what Payload, Adapter and RuleType report, which of the two host fields is
 * used, and how a connection without a host is treated.
 */
#include "rules/common/domain.h"

#include <gtest/gtest.h>

namespace zentra::rules::common {
namespace {

// Leaves SniffHost empty by default, so RuleHost falls back to the given host.
Metadata Host(std::string host, std::string sniff = "") {
  Metadata m;
  m.Host = std::move(host);
  m.SniffHost = std::move(sniff);
  return m;
}

// Match takes a non-const Metadata, so the copy lets callers pass temporaries and keeps their own
// record untouched between checks.
bool Matches(const RulePtr& r, Metadata m) { return r->Match(m, {}).first; }

TEST(DomainRules, Table) {
  // Built before the table because creation can fail; the rows below share the one rule.
  auto regex = NewDomainRegex(R"(^a{1,3}\.example\.com$)", "P");
  ASSERT_TRUE(regex);
  struct Case {
    RulePtr rule;
    const char* host;
    bool want;
  } cases[] = {
      {NewDomain("Example.COM", "P"), "example.com", true},
      {NewDomain("example.com", "P"), "EXAMPLE.com", false},
      {NewDomain("example.com", "P"), "www.example.com", false},
      {NewDomain("bücher.de", "P"), "xn--bcher-kva.de", true},
      {NewDomainSuffix("example.com", "P"), "example.com", true},
      {NewDomainSuffix("example.com", "P"), "a.b.example.com", true},
      {NewDomainSuffix("example.com", "P"), "myexample.com", false},
      {NewDomainSuffix("example.com", "P"), "Www.Example.com", false},
      {NewDomainKeyword("Google", "P"), "www.google.com", true},
      {NewDomainKeyword("google", "P"), "www.goo.gle", false},
      {*regex, "aa.example.com", true},
      {*regex, "AAA.EXAMPLE.COM", true},
      {*regex, "aaaa.example.com", false},
      {NewDomainWildcard("*.Example.com", "P"), "www.example.com", true},
      {NewDomainWildcard("*.example.com", "P"), "example.com", false},
      {NewDomainWildcard("*example.com", "P"), "example.com", true},
      {NewDomainWildcard("*.example.com", "P"), "www.Example.com", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Matches(c.rule, Host(c.host)), c.want) << c.rule->Payload() << " vs " << c.host;
}

// Shows the stored form of each payload: xn-- for the exact kind, lower-cased Unicode for the
// wildcard, and the untouched pattern, capitals and comma included, for the regex.
TEST(DomainRules, PayloadTypeAndTarget) {
  auto d = NewDomain("BÜCHER.de", "Proxy");
  EXPECT_EQ(d->Payload(), "xn--bcher-kva.de");
  EXPECT_EQ(d->Adapter(), "Proxy");
  EXPECT_EQ(d->RuleType(), constant::RuleType::Domain);
  EXPECT_TRUE(d->ProviderNames().empty());
  EXPECT_EQ(NewDomainWildcard("*.Bücher.de", "P")->Payload(), "*.bücher.de");
  EXPECT_EQ((*NewDomainRegex("^A,B$", "P"))->Payload(), "^A,B$");
  Metadata m = Host("example.com");
  EXPECT_EQ(NewDomainSuffix("example.com", "Proxy")->Match(m, {}),
            (std::pair<bool, std::string>{true, "Proxy"}));
}

// Both fields are set to different names, so each check reveals which one the rule read.
TEST(DomainRules, SniffedHostWinsExceptForWildcard) {
  Metadata m = Host("real.example.org", "sniffed.example.com");
  EXPECT_TRUE(Matches(NewDomain("sniffed.example.com", "P"), m));
  EXPECT_TRUE(Matches(NewDomainSuffix("example.com", "P"), m));
  EXPECT_TRUE(Matches(NewDomainKeyword("sniffed", "P"), m));
  EXPECT_TRUE(Matches(*NewDomainRegex("^sniffed", "P"), m));
  EXPECT_FALSE(Matches(NewDomainWildcard("sniffed.*", "P"), m));
  EXPECT_TRUE(Matches(NewDomainWildcard("real.*", "P"), m));
}

// An empty host is still tested like any other text: "*" and "^$" accept it, while "?" and "."
// need at least one character.
TEST(DomainRules, NoHost) {
  Metadata m;
  EXPECT_FALSE(Matches(NewDomain("a.com", "P"), m));
  EXPECT_FALSE(Matches(NewDomainSuffix("a.com", "P"), m));
  EXPECT_FALSE(Matches(NewDomainKeyword("a", "P"), m));
  EXPECT_FALSE(Matches(NewDomainWildcard("?", "P"), m));
  EXPECT_TRUE(Matches(NewDomainWildcard("*", "P"), m));
  EXPECT_TRUE(Matches(*NewDomainRegex("^$", "P"), m));
  EXPECT_FALSE(Matches(*NewDomainRegex(".", "P"), m));
}

}  // namespace
}  // namespace zentra::rules::common
