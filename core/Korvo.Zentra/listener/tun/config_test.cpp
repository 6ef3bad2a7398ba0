/*
 * Pins down how TUN settings are normalised and compared, and how "start:end" range texts are
 * parsed. The first two tests go together: Sort puts certain lists into a fixed order, and Equal
 * then compares two settings, so both sides must be sorted first. The other tests run ParseRanges
 * with 32-bit user id and 16-bit port ranges and check values, exact error texts and what stays in
 * the output after a failure.
 */
#include "listener/tun/config.h"

#include <gtest/gtest.h>

namespace zentra::listener::tun {
namespace {

namespace netip = common::netip;

// The parse result is dereferenced unchecked, so each text has to be a valid prefix.
std::vector<netip::Prefix> Prefixes(std::initializer_list<const char*> texts) {
  std::vector<netip::Prefix> out;
  for (const char* t : texts) out.push_back(*netip::ParsePrefix(t));
  return out;
}

TEST(TunSettings, SortOrdersListsThatCompareAsSets) {
  Tun t;
  t.Options.DNSHijack = {"udp://any:53", "0.0.0.0:53"};
  t.Options.RouteAddress = Prefixes({"10.0.0.0/8", "10.0.0.0/16", "fd00::/8", "1.0.0.0/8"});
  t.Options.IncludeUID = std::vector<std::uint32_t>{3000, 1000};
  t.Options.ExcludeDstPort = std::vector<std::uint16_t>{443, 80};
  t.Options.LoopbackAddress = std::vector<netip::Addr>{*netip::ParseAddr("10.7.0.2"), *netip::ParseAddr("10.7.0.1")};
  Sort(t);
  EXPECT_EQ(t.Options.DNSHijack, (std::vector<std::string>{"0.0.0.0:53", "udp://any:53"}));
  // Addresses compare by number, not as text, then the shorter prefix comes first, and IPv4
  // precedes IPv6.
  EXPECT_EQ(*t.Options.RouteAddress, Prefixes({"1.0.0.0/8", "10.0.0.0/8", "10.0.0.0/16", "fd00::/8"}));
  EXPECT_EQ(*t.Options.IncludeUID, (std::vector<std::uint32_t>{1000, 3000}));
  // Kept as given.
  EXPECT_EQ(*t.Options.ExcludeDstPort, (std::vector<std::uint16_t>{443, 80}));
  EXPECT_EQ(t.Options.LoopbackAddress->front().String(), "10.7.0.2");
}

TEST(TunSettings, EqualAfterSortAndWhichFieldsCount) {
  Tun a, b;
  a.Options.DNSHijack = {"udp://any:53", "0.0.0.0:53"};
  b.Options.DNSHijack = {"0.0.0.0:53", "udp://any:53"};
  // The same two entries in a different order still count as a change until both sides are sorted.
  EXPECT_FALSE(Equal(a, b));
  Sort(a);
  Sort(b);
  EXPECT_TRUE(Equal(a, b));

  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(Tun&);
    bool equal;
  };
  // Cases marked true pin fields whose change Equal does not report.
  const Case cases[] = {
      {"exclude-dst-port", [](Tun& t) { t.Options.ExcludeDstPort = std::vector<std::uint16_t>{53}; }, true},
      {"exclude-src-port-range", [](Tun& t) { t.Options.ExcludeSrcPortRange = std::vector<std::string>{"1:2"}; },
       true},
      {"loopback-address",
       [](Tun& t) { t.Options.LoopbackAddress = std::vector<netip::Addr>{*netip::ParseAddr("10.7.0.1")}; }, false},
      {"stack", [](Tun& t) { t.Options.Stack = constant::TUNStack::TunSystem; }, false},
      {"mtu", [](Tun& t) { t.Options.MTU = 1500; }, false},
      {"inet4-address", [](Tun& t) { t.Inet4Address = Prefixes({"198.18.0.1/30"}); }, false},
      {"udp-timeout", [](Tun& t) { t.Options.UDPTimeout = 60; }, false},
      {"sendmsgx", [](Tun& t) { t.Options.SendMsgX = true; }, false},
  };
  for (const auto& c : cases) {
    // Starting from a fresh copy keeps one case's change out of the next.
    Tun x = a;
    c.change(x);
    EXPECT_EQ(Equal(a, x), c.equal) << c.what;
  }
  // An absent list is the same setting as an empty one.
  Tun empty = a;
  empty.Options.RouteAddress = std::vector<netip::Prefix>{};
  EXPECT_TRUE(Equal(a, empty));
}

TEST(TunSettings, RangeTexts) {
  struct Case {
    const char* text;
    std::uint32_t start, end;
    const char* error;  // nullptr: parses
  };
  // The number's prefix picks its base: "010" is octal 8 and "0b11" is binary 3. A start above its
  // end is accepted as it stands. The split is at the first colon, so "1:2:3" gives "1" and the
  // unparsable "2:3".
  const Case cases[] = {
      {"1000:2000", 1000, 2000, nullptr},
      {"0x10:0x20", 16, 32, nullptr},
      {"5:1", 5, 1, nullptr},
      {"010:0b11", 8, 3, nullptr},
      {"1000", 0, 0, "missing ':' in range: 1000"},
      {":5", 0, 0, "missing range start: :5"},
      {"5:", 0, 0, "missing range end: 5:"},
      {"a:5", 0, 0, "parse range start: parsing \"a\": invalid syntax"},
      {"1:2:3", 0, 0, "parse range end: parsing \"2:3\": invalid syntax"},
      {"1:4294967296", 0, 0, "parse range end: parsing \"4294967296\": value out of range"},
  };
  for (const auto& c : cases) {
    std::vector<UidRange> out;
    auto r = ParseRanges({c.text}, out);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      // Must stop the test on a mismatch, since out[0] is read next.
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0], (UidRange{c.start, c.end})) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(TunSettings, PortRangeAboveSixteenBitsIsRefused) {
  std::vector<PortRange> out;
  auto r = ParseRanges({"1:65535"}, out);
  ASSERT_TRUE(r);
  EXPECT_EQ(out[0], (PortRange{1, 65535}));
  r = ParseRanges({"1:65536"}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "parse range end: parsing \"65536\": value out of range");
  // The refused text added nothing; the one entry is from the first call, as ParseRanges appends.
  EXPECT_EQ(out.size(), 1u);
}

TEST(TunSettings, FirstBadTextEndsTheParse) {
  std::vector<UidRange> out{{1, 1}};
  auto r = ParseRanges({"2:3", "x", "4:5"}, out);
  ASSERT_FALSE(r);
  // The entry already present and the range before "x" stay, while "4:5" is never reached.
  EXPECT_EQ(out, (std::vector<UidRange>{{1, 1}, {2, 3}}));
}

}  // namespace
}  // namespace zentra::listener::tun
