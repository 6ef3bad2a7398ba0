/*
 * Exercises the small rules that compare one metadata field: port, network, inbound type, user and
 * name, DSCP and the catch-all. Each test builds a rule through its factory, fills only the field
 * under test and checks the match flag. Error texts are compared in full, so rewording a message
 * breaks these tests.
 */
#include "rules/common/port.h"

#include <gtest/gtest.h>

#include "rules/common/dscp.h"
#include "rules/common/inbound.h"
#include "rules/common/match.h"
#include "rules/common/network.h"

namespace zentra::rules::common {
namespace {

TEST(Port, RangesAndFields) {
  // The last range is written backwards and still covers 8000 to 8100, yet the payload keeps the
  // original order.
  auto r = NewPort("80/443/8100-8000", "P", constant::RuleType::DstPort);
  ASSERT_TRUE(r);
  for (std::uint16_t p : {80, 443, 8000, 8050, 8100}) {
    Metadata m;
    m.DstPort = p;
    EXPECT_TRUE((*r)->Match(m, {}).first) << p;
  }
  for (std::uint16_t p : {79, 8101, 0}) {
    Metadata m;
    m.DstPort = p;
    EXPECT_FALSE((*r)->Match(m, {}).first) << p;
  }
  EXPECT_EQ((*r)->Payload(), "80/443/8100-8000");

  Metadata m;
  m.SrcPort = 5000;
  m.InPort = 7890;
  EXPECT_TRUE((*NewPort("5000", "P", constant::RuleType::SrcPort))->Match(m, {}).first);
  // The source port is 5000 but the inbound port is 7890, so this shows that the rule type selects
  // the field.
  EXPECT_FALSE((*NewPort("5000", "P", constant::RuleType::InPort))->Match(m, {}).first);
  EXPECT_TRUE((*NewPort("7890", "P", constant::RuleType::InPort))->Match(m, {}).first);
  EXPECT_EQ((*NewPort("7890", "P", constant::RuleType::InPort))->RuleType(),
            constant::RuleType::InPort);
}

TEST(Port, Errors) {
  EXPECT_EQ(NewPort("*", "P", constant::RuleType::DstPort).error().Text(), "payloadRule error");
  auto bad = NewPort("http", "P", constant::RuleType::DstPort);
  ASSERT_FALSE(bad);
  // The parser's message is appended to the payload error, and the result must still be recognised
  // as ErrPayload.
  EXPECT_EQ(bad.error().Text(), "payloadRule error, intRanges error");
  EXPECT_TRUE(bad.error().Is(ErrPayload()));
}

TEST(Network, Table) {
  auto tcp = NewNetworkType("TCP", "P");
  ASSERT_TRUE(tcp);
  // The payload is the canonical lower-case name, not the text that was passed in.
  EXPECT_EQ((*tcp)->Payload(), "tcp");
  EXPECT_EQ((*NewNetworkType("Udp", "P"))->Payload(), "udp");
  Metadata m;
  m.NetWork = constant::NetWork::UDP;
  EXPECT_FALSE((*tcp)->Match(m, {}).first);
  EXPECT_TRUE((*NewNetworkType("udp", "P"))->Match(m, {}).first);
  EXPECT_EQ(NewNetworkType("all", "P").error().Text(), "unsupported network type, only TCP/UDP");
}

// "socks" stands for both SOCKS4 and SOCKS5, but "http" does not include HTTPS. Payload and error
// text show the upper-cased names.
TEST(InType, KindsAndErrors) {
  auto r = NewInType("socks/http", "P");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Payload(), "SOCKS/HTTP");
  for (auto [t, want] : {std::pair{constant::Type::SOCKS4, true}, {constant::Type::SOCKS5, true},
                         {constant::Type::HTTP, true}, {constant::Type::HTTPS, false}}) {
    Metadata m;
    m.Type = t;
    EXPECT_EQ((*r)->Match(m, {}).first, want);
  }
  EXPECT_EQ(NewInType("http/bogus", "P").error().Text(), "unknown type: BOGUS");
  EXPECT_EQ(NewInType("http//tun", "P").error().Text(), "in type couldn't be empty");
}

// Spaces around entries are ignored when matching but kept in the payload. Comparison is
// case-sensitive, and an empty user matches nothing here.
TEST(InUserAndName, ExactTrimmedEntries) {
  auto r = NewInUser(" alice / bob ", "P");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Payload(), " alice / bob ");
  for (auto [u, want] : {std::pair{"alice", true}, {"bob", true}, {"Alice", false}, {"", false}}) {
    Metadata m;
    m.InUser = u;
    EXPECT_EQ((*r)->Match(m, {}).first, want) << u;
  }
  Metadata m;
  m.InName = "mixed-in";
  EXPECT_TRUE((*NewInName("mixed-in", "P"))->Match(m, {}).first);
  EXPECT_EQ((*NewInName("mixed-in", "P"))->RuleType(), constant::RuleType::InName);
  // An empty entry is refused in the middle as well as at the end of the list.
  EXPECT_EQ(NewInUser("a//b", "P").error().Text(), "in user couldn't be empty");
  EXPECT_EQ(NewInName("a/", "P").error().Text(), "in name couldn't be empty");
}

TEST(DSCP, RangesAndBounds) {
  auto match = [](const RulePtr& r, std::uint8_t v) {
    Metadata m;
    m.DSCP = v;
    return r->Match(m, {}).first;
  };
  auto ef = *NewDSCP("46", "P");
  EXPECT_TRUE(match(ef, 46));
  EXPECT_FALSE(match(ef, 45));
  auto all = *NewDSCP("0-63", "P");
  EXPECT_TRUE(match(all, 0));
  EXPECT_TRUE(match(all, 63));
  // Here "*" is accepted and matches, whereas a port rule refuses it.
  auto star = *NewDSCP("*", "P");
  EXPECT_TRUE(match(star, 17));
  // 70000 does not fit 16 bits and must still give the range error, not the parse error. In
  // "10-64" the upper end alone is enough to fail.
  for (const char* bad : {"64", "300", "70000", "10-64"})
    EXPECT_EQ(NewDSCP(bad, "P").error().Text(), "DSCP couldn't be negative or exceed 63") << bad;
  EXPECT_EQ(NewDSCP("x", "P").error().Text(), "parse DSCP rule fail: intRanges error");
}

TEST(Match, EverythingMatches) {
  auto r = NewMatch("DIRECT");
  Metadata m;
  EXPECT_EQ(r->Match(m, {}), (std::pair<bool, std::string>{true, "DIRECT"}));
  EXPECT_EQ(r->Payload(), "");
  EXPECT_EQ(r->RuleType(), constant::RuleType::MATCH);
}

}  // namespace
}  // namespace zentra::rules::common
