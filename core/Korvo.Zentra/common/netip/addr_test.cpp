/*
 * Checks the parsers, text forms, classification, ordering and containment, mostly with tables
 * that pair an input with its expected result. Failure texts are compared whole, so a reworded
 * message or a changed order of checks in the parsers shows up here. One test goes through prefix
 * lengths and single-bit changes by loop and compares Contains with two other ways to the same
 * answer. The last test takes addresses through the Asio conversions. Results are asserted before
 * use where a row must succeed or must fail, while fixed literals are dereferenced directly.
 */
#include "common/netip/addr.h"

#include <gtest/gtest.h>

#include "common/netip/asio.h"

namespace zentra::common::netip {
namespace {

// `want` does not say which outcome it holds. The parse tests with separate tables assert success
// or failure first; the AddrPort test compares whichever came out.
struct TextCase {
  std::string in;
  std::string want;  // String() of the parsed address, or the error text
};

TEST(ParseAddr, TextForms) {
  const TextCase cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.10.100.9", "255.10.100.9"},
      {"99.199.250.0", "99.199.250.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"0.10.200.0", "0.10.200.0"},
      {"10.0.0.10", "10.0.0.10"},
      {"249.199.9.100", "249.199.9.100"},
      {"::", "::"},
      {"::1", "::1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:102:304", "::ffff:1.2.3.4"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:0:3:4:5:6:7:8", "1:0:3:4:5:6:7:8"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::ffff:1.2.3.4%en0", "::ffff:1.2.3.4%en0"},
      {"::1.2.3.4", "::102:304"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    // Stops at a row that fails to parse, because the next line dereferences the result. A wrong
    // text only marks the row and lets the others run.
    ASSERT_TRUE(a) << c.in << ": " << a.error().Text();
    EXPECT_EQ(a->String(), c.want) << c.in;
  }
}

TEST(ParseAddr, Errors) {
  const TextCase cases[] = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"abc", R"(ParseAddr("abc"): unable to parse IP)"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"1.2.3.256", R"(ParseAddr("1.2.3.256"): IPv4 field has value >255)"},
      {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {"1.2.3.x", R"(ParseAddr("1.2.3.x"): unexpected character (at "x"))"},
      {"1.2.3.04", R"(ParseAddr("1.2.3.04"): IPv4 field has octet with leading zero)"},
      {"1.2.3.4.", R"(ParseAddr("1.2.3.4."): IPv4 field must have at least one digit (at "."))"},
      {"1.2.3.1000", R"(ParseAddr("1.2.3.1000"): IPv4 field has value >255)"},
      {"256.1.1.1", R"(ParseAddr("256.1.1.1"): IPv4 field has value >255)"},
      {"1.2.300.4", R"(ParseAddr("1.2.300.4"): IPv4 field has value >255)"},
      {"1.02.3.4", R"(ParseAddr("1.02.3.4"): IPv4 field has octet with leading zero)"},
      {"1.2.3.00", R"(ParseAddr("1.2.3.00"): IPv4 field has octet with leading zero)"},
      {"1.2.3.4:80", R"(ParseAddr("1.2.3.4:80"): unexpected character (at ":80"))"},
      {"1.2..3.4", R"(ParseAddr("1.2..3.4"): IPv4 field must have at least one digit (at ".3.4"))"},
      {"1.2.3.4 ", R"(ParseAddr("1.2.3.4 "): unexpected character (at " "))"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"1:2:3", R"(ParseAddr("1:2:3"): address string too short)"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"12345::", R"(ParseAddr("12345::"): each colon-separated field must have at most 4 hex digits (at "12345::"))"},
      {"1:2:3:4:5:6:7:8:9", R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1:2:3:4:5:6:7::8", R"(ParseAddr("1:2:3:4:5:6:7::8"): the :: must expand to at least one field of zeros)"},
      {"1:2:3:4:5:6:7:8::", R"(ParseAddr("1:2:3:4:5:6:7:8::"): the :: must expand to at least one field of zeros)"},
      {"1:", R"(ParseAddr("1:"): colon must be followed by more characters (at ":"))"},
      {"1:2.3.4.5", R"(ParseAddr("1:2.3.4.5"): embedded IPv4 address must replace the final 2 fields of the address (at "2.3.4.5"))"},
      {"::1.2.3", R"(ParseAddr("::1.2.3"): IPv4 address too short)"},
      {"1:g::", R"(ParseAddr("1:g::"): each colon-separated field must have at least one digit (at "g::"))"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    ASSERT_FALSE(a) << c.in;
    EXPECT_EQ(a.error().Text(), c.want) << c.in;
  }
}

TEST(Addr, UnsetAndUnmap) {
  Addr unset;
  EXPECT_FALSE(unset.IsValid());
  EXPECT_EQ(unset.String(), "invalid IP");
  auto mapped = *ParseAddr("::ffff:10.0.0.1");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), *ParseAddr("10.0.0.1"));
  // Both store the same 16 bytes, so only the kind makes them unequal.
  EXPECT_NE(mapped, mapped.Unmap());
  // The size follows the kind, not the storage: 4 bytes once unmapped, 16 before.
  EXPECT_EQ(mapped.Unmap().size(), 4u);
  EXPECT_EQ(mapped.size(), 16u);
}

TEST(Addr, Classification) {
  struct Case {
    std::string ip;
    bool loopback, priv, multicast, link_local, unspecified;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false, false, false},
      {"::1", true, false, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false, false},
      {"10.1.2.3", false, true, false, false, false},
      {"172.31.0.1", false, true, false, false, false},
      {"172.32.0.1", false, false, false, false, false},
      {"192.168.1.1", false, true, false, false, false},
      {"fd00::1", false, true, false, false, false},
      {"224.0.0.1", false, false, true, false, false},
      {"ff02::1", false, false, true, false, false},
      {"169.254.1.1", false, false, false, true, false},
      {"fe80::1", false, false, false, true, false},
      {"0.0.0.0", false, false, false, false, true},
      {"::", false, false, false, false, true},
      {"8.8.8.8", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    auto a = *ParseAddr(c.ip);
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(a.IsPrivate(), c.priv) << c.ip;
    EXPECT_EQ(a.IsMulticast(), c.multicast) << c.ip;
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.link_local) << c.ip;
    EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.ip;
  }
}

TEST(Addr, Ordering) {
  std::vector<Addr> sorted = {Addr(), *ParseAddr("1.2.3.4"), *ParseAddr("9.0.0.0"), *ParseAddr("::"),
                              *ParseAddr("::1"), *ParseAddr("::1%a"), *ParseAddr("::ffff:0.0.0.1")};
  // Neighbours must be strictly less, so two that compare equal fail as well.
  for (std::size_t i = 1; i < sorted.size(); ++i) EXPECT_LT(sorted[i - 1], sorted[i]) << i;
}

TEST(AddrPort, ParseAndText) {
  // 65536 is one above the highest port. "::1:80" is cut at its last colon into a valid ::1 and
  // port 80, so only the missing brackets are at fault.
  const TextCase cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"[::1]:443", "[::1]:443"},
      {"[fe80::1%eth0]:53", "[fe80::1%eth0]:53"},
      {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1"},
      {"1.2.3.4", "not an ip:port"},
      {":80", "no IP"},
      {"1.2.3.4:", "no port"},
      {"[::1:80", "missing ]"},
      {"1.2.3.4:65536", R"(invalid port "65536" parsing "1.2.3.4:65536")"},
      {"[1.2.3.4]:80", R"(invalid ip:port "[1.2.3.4]:80", square brackets can only be used with IPv6 addresses)"},
      {"::1:80", R"(invalid ip:port "::1:80", IPv6 addresses must be surrounded by square brackets)"},
  };
  for (const auto& c : cases) {
    auto ap = ParseAddrPort(c.in);
    // One comparison serves both outcomes; the error is read only when there is no value.
    EXPECT_EQ(ap ? ap->String() : ap.error().Text(), c.want) << c.in;
  }
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
}

TEST(Prefix, ParseContainsMasked) {
  // Parsing keeps the bits beyond the length, so the text still shows .77 until Masked clears
  // them.
  auto p = *ParsePrefix("1.2.3.77/24");
  EXPECT_EQ(p.Bits(), 24);
  EXPECT_EQ(p.String(), "1.2.3.77/24");
  EXPECT_EQ(p.Masked().String(), "1.2.3.0/24");
  EXPECT_TRUE(p.Contains(*ParseAddr("1.2.3.255")));
  EXPECT_FALSE(p.Contains(*ParseAddr("1.2.4.0")));
  // Same IPv4 range, but a mapped address is IPv6 and its length differs from the prefix's family.
  EXPECT_FALSE(p.Contains(*ParseAddr("::ffff:1.2.3.4")));
  auto v6 = *ParsePrefix("2001:db8::1/32");
  EXPECT_EQ(v6.Masked().String(), "2001:db8::/32");
  EXPECT_TRUE(v6.Contains(*ParseAddr("2001:db8:ffff::1")));
  // The first 32 bits agree; the zone alone rules the address out.
  EXPECT_FALSE(v6.Contains(*ParseAddr("2001:db8::1%eth0")));
  // A length of 0 compares no bits, so any IPv4 address matches.
  EXPECT_TRUE(ParsePrefix("0.0.0.0/0")->Contains(*ParseAddr("255.1.1.1")));
  EXPECT_TRUE(ParsePrefix("10.0.0.0/8")->Overlaps(*ParsePrefix("10.1.0.0/16")));
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  // ToPrefix masks its result, unlike ParsePrefix above.
  EXPECT_EQ(ParseAddr("1.2.3.4")->ToPrefix(8)->String(), "1.0.0.0/8");
  EXPECT_EQ(ParseAddr("1.2.3.4")->ToPrefix(33).error().Text(), "prefix length 33 too large for IPv4");
}

// Containment agrees with comparing masked forms for every prefix length of
// both families, at addresses either side of each boundary bit.
TEST(Prefix, ContainsAgreesWithMasking) {
  // Mixed, all-zero and all-one addresses of both families, so bits are flipped both from 0 to 1
  // and from 1 to 0.
  const Addr bases[] = {*ParseAddr("203.0.113.77"), *ParseAddr("0.0.0.0"), *ParseAddr("255.255.255.255"),
                        *ParseAddr("2001:db8:85a3::8a2e:370:7334"), *ParseAddr("::"),
                        *ParseAddr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")};
  for (const auto& base : bases) {
    const int len = base.BitLen();
    const std::size_t from = base.Is4() ? 12 : 0;
    // Runs to `len` inclusive: 0 compares nothing, and the full length compares whole bytes with
    // no partial byte after them.
    for (int bits = 0; bits <= len; ++bits) {
      const Prefix p(base, bits);
      for (int flip = 0; flip < len; ++flip) {
        auto b = base.As16();
        // Counts from the highest bit of the address, as prefix lengths do: flip 9 changes the
        // second byte by 0x40.
        b[from + static_cast<std::size_t>(flip) / 8] ^= static_cast<std::uint8_t>(0x80 >> (flip % 8));
        // Rebuilt in the family of `base`; an IPv4 address passed through From16 would be IPv6,
        // and Contains would refuse it for that alone.
        const Addr other = base.Is4() ? Addr::From4({b[12], b[13], b[14], b[15]}) : Addr::From16(b);
        const bool want = Prefix(other, bits).Masked().Addr() == p.Masked().Addr();
        ASSERT_EQ(p.Contains(other), want) << p.String() << " " << other.String();
        // A check that needs no masking code: a changed bit matters only inside the prefix. For a
        // /24, flip 23 falls out and flip 24 stays in.
        ASSERT_EQ(want, flip >= bits) << p.String() << " " << other.String();
      }
      EXPECT_TRUE(p.Contains(base)) << p.String();
    }
  }
}

TEST(Prefix, Errors) {
  // The "1.2.3/8" row shows the address parser's message carried whole inside the prefix's own. 33
  // and 129 are one past each family's length, while "08" and "-1" are refused as text before any
  // range check.
  const TextCase cases[] = {
      {"1.2.3.4", R"(netip.ParsePrefix("1.2.3.4"): no '/')"},
      {"1.2.3/8", R"(netip.ParsePrefix("1.2.3/8"): ParseAddr("1.2.3"): IPv4 address too short)"},
      {"fe80::%eth0/64", R"(netip.ParsePrefix("fe80::%eth0/64"): IPv6 zones cannot be present in a prefix)"},
      {"1.2.3.4/33", R"(netip.ParsePrefix("1.2.3.4/33"): prefix length out of range)"},
      {"1.2.3.4/08", R"(netip.ParsePrefix("1.2.3.4/08"): bad bits after slash: "08")"},
      {"1.2.3.4/-1", R"(netip.ParsePrefix("1.2.3.4/-1"): bad bits after slash: "-1")"},
      {"1.2.3.4/", R"(netip.ParsePrefix("1.2.3.4/"): bad bits after slash: "")"},
      {"::/129", R"(netip.ParsePrefix("::/129"): prefix length out of range)"},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.in);
    ASSERT_FALSE(p) << c.in;
    EXPECT_EQ(p.error().Text(), c.want) << c.in;
  }
}

TEST(SplitHostPort, Cases) {
  struct Case {
    std::string in, host, port, err;
  };
  // An empty `err` marks a row that must succeed, and only then are `host` and `port` compared.
  // "[host]:x" passes because brackets do not require an IPv6 address and the port need not be a
  // number.
  const Case cases[] = {
      {"example.com:80", "example.com", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53", ""},
      {":8080", "", "8080", ""},
      {"host:", "host", "", ""},
      {"[host]:x", "host", "x", ""},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]80:1", "", "", "address [::1]80:1: missing port in address"},
      {"[::1]:80:1", "", "", "address [::1]:80:1: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err) << c.in;
    }
  }
  // The colon in the host brings the brackets; a dotted name gets none.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("a.b", "80"), "a.b:80");
}

TEST(Asio, RoundTrip) {
  for (const char* text : {"127.0.0.1:80", "[::1]:443", "[::ffff:127.0.0.1]:9"}) {
    auto ap = *ParseAddrPort(text);
    auto ep = ToTcpEndpoint(ap);
    EXPECT_EQ(FromEndpoint(ep), ap) << text;
  }
  auto zoned = *ParseAddr("fe80::1%7");
  // A numeric zone turns into the scope id of the same number.
  EXPECT_EQ(ToAsio(zoned).to_v6().scope_id(), 7u);
  // Asio's address gets the unspecified value for an unset one.
  EXPECT_TRUE(ToAsio(Addr()).is_unspecified());
}

}  // namespace
}  // namespace zentra::common::netip
