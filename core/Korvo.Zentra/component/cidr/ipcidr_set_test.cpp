#include "component/cidr/ipcidr_set.h"

#include <gtest/gtest.h>

namespace zentra::component::cidr {
namespace {

netip::Addr A(std::string_view s) { return *netip::ParseAddr(s); }

IpCidrSet Merged(std::initializer_list<const char*> prefixes) {
  IpCidrSet s;
  for (const char* p : prefixes) EXPECT_TRUE(s.AddIpCidrForString(p)) << p;
  EXPECT_TRUE(s.Merge());
  return s;
}

TEST(IpCidrSet, MergesAdjacentAndOverlapping) {
  auto s = Merged({"10.0.1.0/24", "10.0.0.0/24"});
  EXPECT_EQ(s.ToIpRanges(), (std::vector<IpRange>{{A("10.0.0.0"), A("10.0.1.255")}}));
  auto t = Merged({"10.0.0.0/8", "10.1.0.0/16", "2001:db8::/33", "2001:db8:8000::/33", "192.168.0.0/24"});
  EXPECT_EQ(t.ToIpRanges(), (std::vector<IpRange>{{A("10.0.0.0"), A("10.255.255.255")},
                                                  {A("192.168.0.0"), A("192.168.0.255")},
                                                  {A("2001:db8::"), A("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff")}}));
  auto top = Merged({"255.255.255.0/24", "0.0.0.0/24", "::/0"});
  EXPECT_EQ(top.RangeCount(), 3u);
}

TEST(IpCidrSet, Contains) {
  auto s = Merged({"10.0.0.5/24", "10.0.0.0/8", "2001:db8::/32", "1.2.3.4/32"});
  struct Case {
    const char* ip;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0", true},     {"10.0.0.255", true},      {"10.1.2.3", true},    {"11.0.0.0", false},
      {"9.255.255.255", false}, {"::ffff:10.1.2.3", false}, {"2001:db8::1", true}, {"2001:db9::", false},
      {"1.2.3.4", true},      {"1.2.3.5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.MatchIp(A(c.ip)), c.want) << c.ip;
  auto zoned = A("2001:db8::1").WithZone("eth0");
  EXPECT_TRUE(s.IsContain(zoned));
  auto only24 = Merged({"10.0.0.5/24"});
  EXPECT_EQ(only24.ToIpRanges(), (std::vector<IpRange>{{A("10.0.0.0"), A("10.0.0.255")}}));
}

TEST(IpCidrSet, Refusals) {
  IpCidrSet s;
  auto r = s.AddIpCidrForString("10.0.0.0/33");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), netip::ParsePrefix("10.0.0.0/33").error().Text());
  auto bad = s.AddIpCidr(netip::Prefix());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "not valid ipcidr range: invalid Prefix");
  EXPECT_FALSE(IpCidrSet().MatchIp(A("1.1.1.1")));
}

std::string Bytes16(std::string_view ip) {
  auto b = A(ip).As16();
  return std::string(b.begin(), b.end());
}
std::string U64(std::uint64_t v) {
  std::string out;
  common::bytes::AppendU64BE(out, v);
  return out;
}

TEST(IpCidrSet, BinaryForm) {
  std::string bin = std::string("\x01") + U64(2) + Bytes16("::ffff:1.2.3.0") + Bytes16("::ffff:1.2.3.255") +
                    Bytes16("2001:db8::") + Bytes16("2001:db8::ff");
  common::bytes::Reader r(bin);
  auto s = ReadIpCidrSet(r);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE((*s)->MatchIp(A("1.2.3.4")));
  EXPECT_FALSE((*s)->MatchIp(A("::ffff:1.2.3.4")));
  EXPECT_TRUE((*s)->MatchIp(A("2001:db8::10")));
  EXPECT_EQ((*s)->WriteBin(), bin);

  struct Case {
    std::string bin;
    const char* want;
  };
  const Case cases[] = {
      {std::string("\x02") + U64(1), "version is invalid"},
      {std::string("\x01") + U64(0), "length is invalid"},
      {std::string("\x01") + U64(static_cast<std::uint64_t>(-5)), "length is invalid"},
      {std::string("\x01") + U64(std::uint64_t{1} << 40) + std::string(64, '\0'), "length is invalid"},
      {std::string("\x01") + U64(2) + std::string(40, '\0'), "length is invalid"},
      {std::string("\x01"), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    common::bytes::Reader cr(c.bin);
    auto got = ReadIpCidrSet(cr);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace zentra::component::cidr
