/*
 * Checks the prefix and suffix rules through their factories, with addresses placed straight into
 * the metadata. Tables cover matching by family and bit count. Separate cases cover payload text,
 * rule types, errors and the moments when the resolver callback may run.
 */
#include "rules/common/ipcidr.h"

#include <gtest/gtest.h>

namespace zentra::rules::common {
namespace {

// Dereferences without a check, so pass only literals that parse.
netip::Addr IP(const char* s) { return *netip::ParseAddr(s); }

RulePtr CIDR(const char* payload, bool src = false, bool noResolve = false) {
  return *NewIPCIDR(payload, "P", {WithIPCIDRSourceIP(src), WithIPCIDRNoResolve(noResolve)});
}

// The empty helper has no resolver, so the rule sees exactly the address set here.
bool MatchDst(const RulePtr& r, const char* ip) {
  Metadata m;
  m.DstIP = IP(ip);
  return r->Match(m, {}).first;
}

TEST(IPCIDR, Table) {
  struct Case {
    const char* prefix;
    const char* ip;
    bool want;
  } cases[] = {
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"1.2.3.4/32", "::ffff:1.2.3.4", false},
      {"10.9.0.0/8", "10.200.1.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"2001:db8::/32", "2001:db8::1", true},
      {"2001:db8::/32", "2001:db8::1%eth0", true},
      {"2001:db8::/32", "1.2.3.4", false},
      {"0.0.0.0/0", "2001:db8::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchDst(CIDR(c.prefix), c.ip), c.want) << c.prefix << " " << c.ip;
}

TEST(IPCIDR, PayloadKindsAndErrors) {
  EXPECT_EQ(CIDR("10.9.0.0/8")->Payload(), "10.9.0.0/8");
  EXPECT_EQ(CIDR("2001:DB8:0:0::/32")->Payload(), "2001:db8::/32");
  EXPECT_EQ(CIDR("10.0.0.0/8")->RuleType(), constant::RuleType::IPCIDR);
  EXPECT_EQ(CIDR("10.0.0.0/8", true, true)->RuleType(), constant::RuleType::SrcIPCIDR);
  // A bare address, a bit count past the family's width, a zone and an empty string are all
  // refused.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "fe80::1%eth0/64", "x/8", ""}) {
    auto r = NewIPCIDR(bad, "P", {});
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrPayload()));
    EXPECT_EQ(r.error().Text(), "payloadRule error");
  }
}

TEST(IPCIDR, ResolutionOnlyWhenAllowed) {
  struct Case {
    bool src, noResolve, wantCalled, wantMatch;
  } cases[] = {
      {false, false, true, true},
      {false, true, false, false},
      {true, true, false, false},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = "example.com";
    bool called = false;
    RuleMatchHelper h;
    h.ResolveIP = [&] {
      called = true;
      m.DstIP = IP("10.1.1.1");
    };
    EXPECT_EQ(CIDR("10.0.0.0/8", c.src, c.noResolve)->Match(m, h).first, c.wantMatch);
    EXPECT_EQ(called, c.wantCalled);
  }
  Metadata m;
  m.SrcIP = IP("10.1.1.1");
  EXPECT_TRUE(CIDR("10.0.0.0/8", true, true)->Match(m, {}).first);
  // Without a resolver the destination stays unset, which counts as no match even though the
  // source would fit.
  EXPECT_FALSE(CIDR("10.0.0.0/8")->Match(m, {}).first);
}

// The number after the slash counts bits from the end: 13 is binary 1101, whose low three bits
// equal those of 5, while 14 ends in 110.
TEST(IPSuffix, Table) {
  struct Case {
    const char* payload;
    const char* ip;
    bool want;
  } cases[] = {
      {"0.0.0.7/8", "192.168.1.7", true},
      {"0.0.0.7/8", "192.168.1.8", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"1.2.3.4/0", "9.9.9.9", true},
      {"1.2.3.4/0", "::1", false},
      {"0.0.0.5/3", "10.0.0.13", true},   // low 3 bits 101
      {"0.0.0.5/3", "10.0.0.14", false},
      {"0.0.1.5/12", "10.0.17.5", true},  // byte 3 equal, low nibble of byte 2
      {"0.0.1.5/12", "10.0.2.5", false},
      {"::1/16", "2001:db8::1", true},
      {"::1/16", "1.0.0.1", false},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.DstIP = IP(c.ip);
    auto r = NewIPSuffix(c.payload, "P", false, false);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->Match(m, {}).first, c.want) << c.payload << " " << c.ip;
  }
  auto r = *NewIPSuffix("0.0.0.7/8", "P", true, true);
  // Unlike the prefix rule, the suffix rule returns its payload as written.
  EXPECT_EQ(r->Payload(), "0.0.0.7/8");
  EXPECT_EQ(r->RuleType(), constant::RuleType::SrcIPSuffix);
  EXPECT_EQ(NewIPSuffix("1.2.3.4", "P", false, false).error().Text(), "payloadRule error");
}

}  // namespace
}  // namespace zentra::rules::common
