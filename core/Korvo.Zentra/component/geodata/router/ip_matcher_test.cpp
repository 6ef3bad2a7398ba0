/*
 * Builds matchers from textual prefixes and probes them with single addresses of both families.
 * Bad records are made by changing the protobuf fields directly, and the negation is tested over
 * an empty list.
 */
#include "component/geodata/router/ip_matcher.h"

#include <gtest/gtest.h>

#include "component/geodata/router/records_testing.h"

namespace zentra::component::geodata::router {
namespace {

namespace netip = common::netip;

CIDRList Cidrs(std::vector<std::string> prefixes) {
  auto list = testing::IPList({{"x", std::move(prefixes)}});
  CIDRList out;
  out.Swap(list.mutable_entry(0)->mutable_cidr());
  return out;
}

// Dereferences the parsed address unchecked, so the text must be a valid address.
bool Has(const IPMatcherPtr& m, const char* ip) { return m->Match(*netip::ParseAddr(ip)); }

TEST(GeoIPMatcher, RangesOfBothFamilies) {
  auto m = NewGeoIPMatcher(Cidrs({"10.0.0.0/8", "10.1.0.0/16", "2001:db8::/32"}));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Count(), 3u);
  EXPECT_TRUE(Has(*m, "10.200.0.1"));
  EXPECT_FALSE(Has(*m, "11.0.0.1"));
  EXPECT_TRUE(Has(*m, "2001:db8::1"));
  EXPECT_FALSE(Has(*m, "::ffff:10.0.0.1"));  // a mapped address stays IPv6

  // The widest range of one family must not take in addresses of the other.
  auto v6only = *NewGeoIPMatcher(Cidrs({"::/0"}));
  EXPECT_FALSE(Has(v6only, "1.2.3.4"));
  auto all4 = *NewGeoIPMatcher(Cidrs({"0.0.0.0/0"}));
  EXPECT_TRUE(Has(all4, "255.1.2.3"));
  EXPECT_FALSE(Has(all4, "::1"));
}

TEST(GeoIPMatcher, BadRecordsFailTheBuild) {
  CIDRList five;
  // Five bytes fit neither an IPv4 nor an IPv6 address.
  five.Add()->set_ip(std::string("\x01\x02\x03\x04\x05", 5));
  auto m = NewGeoIPMatcher(five);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "error when loading GeoIP: invalid IP: ?0102030405");

  CIDRList long_prefix = Cidrs({"1.2.3.0/24"});
  // 33 is one bit more than an IPv4 address has, though it would be a valid length for IPv6.
  long_prefix.Mutable(0)->set_prefix(33);
  m = NewGeoIPMatcher(long_prefix);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Text().starts_with("error when loading GeoIP: not valid ipcidr range")) << m.error().Text();
}

TEST(GeoIPMatcher, NegatedEmptyEntryMatchesEverything) {
  // An empty list is no error: it builds a matcher that contains nothing, so its negation accepts
  // both families.
  auto neg = NewNotIpMatcherGroup(*NewGeoIPMatcher(CIDRList()));
  EXPECT_TRUE(Has(neg, "1.1.1.1"));
  EXPECT_TRUE(Has(neg, "::1"));
  EXPECT_EQ(neg->Count(), 0u);
}

}  // namespace
}  // namespace zentra::component::geodata::router
