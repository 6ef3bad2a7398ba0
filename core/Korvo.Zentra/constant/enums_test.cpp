/*
 * Checks the texts, the parsers and the HTTP identifiers of the enumerations. Writing is tested
 * with a table of got and want pairs that includes values without an enumerator, to reach the
 * fallback texts. The case-insensitive parsers start from a known target value, so that a failed
 * parse can be shown to leave it alone, and errors are compared by their exact text.
 */
#include "constant/enums.h"

#include <gtest/gtest.h>

#include "constant/rule_type.h"
#include "constant/version.h"

namespace zentra::constant {
namespace {

// Scoped enums have a fixed underlying type, so a value without an enumerator is still a valid one
// to cast to.
template <class E>
E As(std::int64_t v) {
  return static_cast<E>(v);
}

TEST(Enums, Texts) {
  struct Case {
    std::string_view got, want;
  };
  // Values such as 26, 16 and 33 are one past the last text, where an off-by-one in the bounds
  // check would show.
  const Case cases[] = {
      {String(AdapterType::Direct), "Direct"},
      {String(AdapterType::URLTest), "URLTest"},
      {String(AdapterType::ShadowsocksR), "ShadowsocksR"},
      {String(AdapterType::AnyTLS), "AnyTLS"},
      {String(As<AdapterType>(26)), "Unknown"},
      {String(As<AdapterType>(-1)), "Unknown"},
      {String(Type::SOCKS4), "Socks4"},
      {String(Type::SHADOWSOCKS), "ShadowSocks"},
      {String(Type::TPROXY), "TProxy"},
      {String(Type::INNER), "Inner"},
      {String(As<Type>(16)), "Unknown"},
      {String(NetWork::TCP), "tcp"},
      {String(NetWork::ALLNet), "all"},
      {String(As<NetWork>(3)), "invalid"},
      {String(NetWork::InvalidNet), "invalid"},
      {String(DNSMode::DNSFakeIP), "fake-ip"},
      {String(DNSMode::DNSMapping), "redir-host"},
      {String(DNSMode::DNSHosts), "hosts"},
      {String(As<DNSMode>(4)), "unknown"},
      {String(DNSPrefer::IPv6Prefer), "ipv6-prefer"},
      {String(As<DNSPrefer>(7)), "dual"},
      {String(FilterMode::FilterWhiteList), "whitelist"},
      {String(As<FilterMode>(2)), "unknown"},
      {String(TUNStack::TunGvisor), "gVisor"},
      {String(TUNStack::TunMixed), "Mixed"},
      {String(As<TUNStack>(3)), "unknown"},
      {String(RuleType::DomainWildcard), "DomainWildcard"},
      {String(RuleType::InType), "InType"},
      {String(RuleType::ProcessPathRegex), "ProcessPathRegex"},
      {String(RuleType::MATCH), "Match"},
      {String(RuleType::NOT), "NOT"},
      {String(As<RuleType>(33)), "Unknown"},
      {EngineName, "halvex"},
      {EngineVersion, "1.10.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Fallback texts are quoted like the others, while MarshalText adds no quotes.
  EXPECT_EQ(MarshalJSON(As<NetWork>(3)), "\"invalid\"");
  EXPECT_EQ(MarshalJSON(NetWork::UDP), "\"udp\"");
  EXPECT_EQ(MarshalJSON(Type::TUN), "\"Tun\"");
  EXPECT_EQ(MarshalJSON(As<Type>(99)), "\"Unknown\"");
  EXPECT_EQ(MarshalText(TUNStack::TunGvisor), "gVisor");
}

TEST(Enums, ParseType) {
  EXPECT_EQ(*ParseType("TUN"), Type::TUN);
  EXPECT_EQ(*ParseType("HYSTERIA2"), Type::HYSTERIA2);
  EXPECT_EQ(*ParseType("INNER"), Type::INNER);
  EXPECT_EQ(ParseType("tun").error().Text(), "unknown type: tun");
  EXPECT_EQ(ParseType("ShadowSocks").error().Text(), "unknown type: ShadowSocks");
}

TEST(Enums, UnmarshalText) {
  struct Case {
    std::string text;
    std::int64_t want;  // -1: fails
  };
  // The literal is split after \xaa because the e that follows would be read as another hex digit.
  // The Kelvin sign lower-cases to k and so matches, while the two bytes \xc3\xa9 match nothing.
  // "hosts" has a text but is refused as input.
  const Case modes[] = {{"normal", 0}, {"Fake-IP", 1}, {"REDIR-HOST", 2}, {"hosts", -1}, {"", -1},
                        {"fa\xe2\x84\xaa" "e-ip", 1}, {"fa\xc3\xa9-ip", -1}};
  for (const auto& c : modes) {
    // No accepted text yields DNSHosts, so a stray write would show.
    DNSMode m = DNSMode::DNSHosts;
    auto r = UnmarshalText(m, c.text);
    if (c.want < 0) {
      EXPECT_EQ(r.error().Text(), "invalid mode") << c.text;
      EXPECT_EQ(m, DNSMode::DNSHosts) << c.text;  // unchanged
    } else {
      EXPECT_TRUE(r) << c.text;
      EXPECT_EQ(static_cast<std::int64_t>(m), c.want) << c.text;
    }
  }
  // The trailing space is not trimmed. A lone Kelvin sign becomes "k", which is no stack, and
  // "m\xc4\xb0xed" becomes "mixed".
  const Case stacks[] = {{"GVISOR", 0}, {"system", 1}, {"Mixed", 2}, {"gvisor ", -1},
                         {"\xe2\x84\xaa", -1}, {"m\xc4\xb0xed", 2}};
  for (const auto& c : stacks) {
    TUNStack s = TUNStack::TunSystem;
    auto r = UnmarshalText(s, c.text);
    if (c.want < 0) {
      EXPECT_EQ(r.error().Text(), "invalid tun stack") << c.text;
      EXPECT_EQ(s, TUNStack::TunSystem);
    } else {
      EXPECT_TRUE(r) << c.text;
      EXPECT_EQ(static_cast<std::int64_t>(s), c.want) << c.text;
    }
  }
  FilterMode f = FilterMode::FilterBlackList;
  EXPECT_TRUE(UnmarshalText(f, "WhiteList"));
  EXPECT_EQ(f, FilterMode::FilterWhiteList);
  EXPECT_EQ(UnmarshalText(f, "grey").error().Text(), "invalid mode");
}

// The look-up is exact: "IPv4" with capitals falls back to DualStack rather than failing.
TEST(Enums, DNSPrefer) {
  EXPECT_EQ(NewDNSPrefer("ipv4"), DNSPrefer::IPv4Only);
  EXPECT_EQ(NewDNSPrefer("ipv6-prefer"), DNSPrefer::IPv6Prefer);
  EXPECT_EQ(NewDNSPrefer("IPv4"), DNSPrefer::DualStack);
  EXPECT_EQ(NewDNSPrefer(""), DNSPrefer::DualStack);
}

// Peers compare ALPN identifiers byte for byte, so these spellings are fixed.
TEST(Enums, HTTPVersions) {
  EXPECT_EQ(HTTPVersion11, "http/1.1");
  EXPECT_EQ(HTTPVersion2, "h2");
  EXPECT_EQ(HTTPVersion3, "h3");
}

}  // namespace
}  // namespace zentra::constant
