/*
 * Exercises the geo rules against small databases written to a temporary home directory. The
 * fixture writes the same facts in both formats, so a test can switch geodata mode and expect the
 * same answers. Mode, loader, readers and matcher caches are shared by the process, so they are
 * reset around each test. A rule has to be built after its mode is chosen, because NewGEOIP loads
 * a matcher only in geodata mode.
 */
#include "rules/common/geo.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "component/geodata/geodata.h"
#include "component/geodata/router/records_testing.h"
#include "component/mmdb/mmdb.h"
#include "component/mmdb/mmdb_writer_testing.h"
#include "rules/parser.h"
#include "testing/log_capture.h"

namespace zentra::rules::common {
namespace {

namespace geodata = component::geodata;
namespace mmdb = component::mmdb;
using geodata::router::Domain;
using mmdb::testing::Map;
using mmdb::testing::Value;

class GeoRules : public ::testing::Test {
 protected:
  void SetUp() override {
    geodata::SetGeodataMode(false);
    geodata::SetLoader("memconservative");
    // Without clearing, Matcher would prefer a matcher cached by an earlier test to the data
    // written below.
    geodata::ClearGeoIPCache();
    geodata::ClearGeoSiteCache();
    mmdb::ReloadIP();
    mmdb::ReloadASN();
    mmdb::testing::Writer country("GeoLite2-Country");
    country.Insert("1.0.0.0/8", Map{{"country", Map{{"iso_code", "CN"}}}});
    country.Insert("2.0.0.0/8", Map{{"country", Map{{"iso_code", "JP"}}}});
    country.WriteTo(home_.Path("Country.mmdb"));
    mmdb::testing::Writer asn("GeoLite2-ASN");
    asn.Insert("1.0.0.0/8", Map{{"autonomous_system_number", Value(std::uint32_t{64500})},
                                {"autonomous_system_organization", "Example Net"}});
    asn.WriteTo(home_.Path("ASN.mmdb"));
    home_.Write("GeoIP.dat", geodata::testing::IPList({{"cn", {"1.0.0.0/8"}}}).SerializeAsString());
    home_.Write("GeoSite.dat", geodata::testing::SiteList({{"cn", {{Domain::RootDomain, "example.cn"}}}})
                                   .SerializeAsString());
  }
  // The readers are dropped too, so the next test does not go on answering from this test's files.
  void TearDown() override {
    geodata::SetGeodataMode(false);
    mmdb::ReloadIP();
    mmdb::ReloadASN();
    geodata::ClearGeoIPCache();
    geodata::ClearGeoSiteCache();
  }
  // Builds a connection that has only a destination address; the host and the source stay unset.
  static Metadata To(const char* ip) {
    Metadata m;
    m.DstIP = *netip::ParseAddr(ip);
    return m;
  }
  geodata::testing::TempHome home_;
};

TEST_F(GeoRules, LanNeedsNoDatabase) {
  // With the database gone, a pass shows that neither building nor matching a "lan" rule needs it.
  // The last check confirms that nothing put the file back.
  std::filesystem::remove(home_.Path("Country.mmdb"));
  auto rule = NewGEOIP("LAN", "DIRECT", false, false);
  ASSERT_TRUE(rule) << rule.error().Text();
  for (const char* ip : {"192.168.1.1", "10.1.1.1", "127.0.0.1", "169.254.0.1", "224.0.0.1", "::1", "0.0.0.0", "::",
                         "fd00::1", "fe80::1"}) {
    auto m = To(ip);
    EXPECT_TRUE((*rule)->Match(m, {}).first) << ip;
    // The "lan" path returns before the codes are touched, so later country rules still do their
    // own lookup.
    EXPECT_FALSE(m.DstGeoIP.has_value());
  }
  auto m = To("1.1.1.1");
  EXPECT_FALSE((*rule)->Match(m, {}).first);
  EXPECT_FALSE(std::filesystem::exists(home_.Path("Country.mmdb")));
}

TEST_F(GeoRules, DatabaseModeLooksUpOncePerConnection) {
  auto cn = NewGEOIP("CN", "A", false, true);
  auto jp = NewGEOIP("jp", "B", false, true);
  ASSERT_TRUE(cn && jp);
  EXPECT_EQ((*cn)->Payload(), "cn");
  EXPECT_EQ((*cn)->GetRecodeSize(), 0);
  auto m = To("2.3.4.5");
  // The rule does not match, but its lookup leaves "jp" in the Metadata, and that is what the next
  // rule reads.
  EXPECT_FALSE((*cn)->Match(m, {}).first);
  // The codes are known now: without a database the second rule still answers.
  std::filesystem::remove(home_.Path("Country.mmdb"));
  // Dropping the open reader matters as much as removing the file; otherwise the second rule could
  // still look the address up.
  mmdb::ReloadIP();
  EXPECT_EQ((*jp)->Match(m, {}), (std::pair<bool, std::string>(true, "B")));
  EXPECT_EQ(constant::ToJson(m)["destinationGeoIP"], nlohmann::ordered_json::array({"jp"}));

  auto unknown = To("9.9.9.9");
  mmdb::testing::Writer empty("GeoLite2-Country");
  empty.WriteTo(home_.Path("Country.mmdb"));
  EXPECT_FALSE((*cn)->Match(unknown, {}).first);
  // An empty list differs from no list: the lookup succeeded and found no country, so it need not
  // be repeated.
  ASSERT_TRUE(unknown.DstGeoIP.has_value());
  EXPECT_TRUE(unknown.DstGeoIP->empty());

  // Outside geodata mode "!" does not negate. The rule looks for the literal code "!cn" in the
  // list and finds none.
  auto negated = NewGEOIP("!cn", "A", false, true);
  ASSERT_TRUE(negated);
  auto m2 = To("2.3.4.5");
  EXPECT_FALSE((*negated)->Match(m2, {}).first);  // compared as written
}

TEST_F(GeoRules, ResolutionAndSource) {
  auto resolving = NewGEOIP("cn", "A", false, false);
  auto no_resolve = NewGEOIP("cn", "A", false, true);
  auto src = NewGEOIP("cn", "A", true, false);
  ASSERT_TRUE(resolving && no_resolve && src);
  EXPECT_EQ((*src)->RuleType(), constant::RuleType::SrcGeoIP);
  Metadata m;
  m.Host = "example.test";
  int asked = 0;
  RuleMatchHelper h;
  // Stands in for the resolver by filling in the destination of the same Metadata that the rule is
  // matching, and counts the calls.
  h.ResolveIP = [&] {
    ++asked;
    m.DstIP = *netip::ParseAddr("1.2.3.4");
  };
  // This has to run before the resolving rule: once the destination is filled in, a no-resolve
  // rule would have an address to test.
  EXPECT_FALSE((*no_resolve)->Match(m, h).first);
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE((*resolving)->Match(m, h).first);
  EXPECT_EQ(asked, 1);
  m.SrcIP = *netip::ParseAddr("2.0.0.1");
  EXPECT_FALSE((*src)->Match(m, h).first);
  EXPECT_EQ(*m.SrcGeoIP, std::vector<std::string>{"jp"});
}

TEST_F(GeoRules, GeodataMode) {
  geodata::SetGeodataMode(true);
  zentra::testing::LogCapture log;
  auto cn = NewGEOIP("cn", "A", false, true);
  ASSERT_TRUE(cn) << cn.error().Text();
  EXPECT_TRUE(log.Has("Finished initial GeoIP rule cn => A, records: 1")) << log.All();
  EXPECT_EQ((*cn)->GetRecodeSize(), 1);
  // In geodata mode the loader understands "!cn" and returns a matcher for addresses outside the
  // list, unlike the literal comparison in database mode.
  auto not_cn = NewGEOIP("!cn", "B", false, true);
  ASSERT_TRUE(not_cn);
  auto m = To("1.2.3.4");
  EXPECT_TRUE((*cn)->Match(m, {}).first);
  EXPECT_EQ(*m.DstGeoIP, std::vector<std::string>{"cn"});
  // The list already holds "cn", but that says nothing about "!cn", so the inverted matcher is
  // asked and refuses 1.2.3.4.
  EXPECT_FALSE((*not_cn)->Match(m, {}).first);
  auto other = To("8.8.8.8");
  EXPECT_TRUE((*not_cn)->Match(other, {}).first);
  // A match records the rule's own code, here "!cn", so the plain "cn" must not appear for this
  // address.
  EXPECT_FALSE(other.DstGeoIP.has_value() && other.DstGeoIP->empty() == false && (*other.DstGeoIP)[0] == "cn");
  EXPECT_TRUE((*cn)->GetIPMatcher());

  auto missing = NewGEOIP("xx", "A", false, true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("[GeoIP] failed to decode geodata file")) << missing.error().Text();
}

TEST_F(GeoRules, FallbackFilter) {
  for (bool mode : {false, true}) {
    geodata::SetGeodataMode(mode);
    // Rebuilt for each mode, since a rule built in database mode carries no matcher of its own.
    auto cn = NewGEOIP("cn", "dns.fallback-filter.geoip", false, true);
    ASSERT_TRUE(cn);
    DNSFallbackFilter filter(*cn);
    EXPECT_FALSE(filter.MatchIp(*netip::ParseAddr("192.168.0.1"))) << mode;
    EXPECT_FALSE(filter.MatchIp(*netip::ParseAddr("1.2.3.4"))) << mode;
    EXPECT_TRUE(filter.MatchIp(*netip::ParseAddr("2.3.4.5"))) << mode;
    EXPECT_FALSE(filter.MatchIp(netip::Addr())) << mode;
    EXPECT_TRUE((*cn)->MatchIp(*netip::ParseAddr("1.2.3.4"))) << mode;
    EXPECT_EQ(bool((*cn)->GetIPMatcher()), mode);
  }
}

TEST_F(GeoRules, IpAsn) {
  auto rule = NewIPASN("64500", "A", false, true);
  auto prefixed = NewIPASN("AS64500", "A", false, true);
  ASSERT_TRUE(rule && prefixed);
  auto m = To("1.2.3.4");
  EXPECT_FALSE((*prefixed)->Match(m, {}).first);
  // The failed match still recorded the system, so this checks the value written by the "AS64500"
  // rule.
  EXPECT_EQ(constant::ToJson(m)["destinationIPASN"], "64500 Example Net");
  EXPECT_TRUE((*rule)->Match(m, {}).first);
  auto other = To("8.8.8.8");
  EXPECT_FALSE((*rule)->Match(other, {}).first);
  // An address without an entry yields number "0" and an empty organisation, joined by the space.
  EXPECT_EQ(other.DstIPASN, "0 ");
  EXPECT_EQ((*rule)->RuleType(), constant::RuleType::IPASN);
}

TEST_F(GeoRules, GeoSite) {
  zentra::testing::LogCapture log;
  auto rule = NewGEOSITE("cn", "A");
  ASSERT_TRUE(rule) << rule.error().Text();
  EXPECT_TRUE(log.Has("Finished initial GeoSite rule cn => A, records: 1"));
  EXPECT_EQ((*rule)->GetRecodeSize(), 1);
  Metadata m;
  EXPECT_FALSE((*rule)->Match(m, {}).first);
  m.Host = "other.test";
  // The two hosts disagree on purpose: the match can only come from the sniffed one, and clearing
  // it brings back the host that does not match.
  m.SniffHost = "www.example.cn";
  EXPECT_TRUE((*rule)->Match(m, {}).first);
  m.SniffHost.clear();
  EXPECT_FALSE((*rule)->Match(m, {}).first);
  EXPECT_TRUE((*rule)->MatchDomain("example.cn"));
  // The part before "@" is the list name; here it is empty, so building fails.
  auto bad = NewGEOSITE("@ads", "A");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "load GeoSite data error, empty listname in rule: @ads");
}

// The "src" parameter and the "SRC-" keyword must lead to the same source rule type. Parsing
// builds real rules, so the cases depend on the databases from SetUp.
TEST_F(GeoRules, ParserKeywords) {
  struct Case {
    const char* type;
    const char* payload;
    std::vector<std::string> params;
    constant::RuleType want;
  } cases[] = {
      {"GEOIP", "LAN", {}, constant::RuleType::GeoIP},
      {"GEOIP", "cn", {"src"}, constant::RuleType::SrcGeoIP},
      {"SRC-GEOIP", "cn", {}, constant::RuleType::SrcGeoIP},
      {"IP-ASN", "1", {}, constant::RuleType::IPASN},
      {"IP-ASN", "1", {"src"}, constant::RuleType::SrcIPASN},
      {"SRC-IP-ASN", "1", {}, constant::RuleType::SrcIPASN},
      {"GEOSITE", "cn", {}, constant::RuleType::GeoSite},
  };
  for (const auto& c : cases) {
    auto r = rules::ParseRule(c.type, c.payload, "DIRECT", c.params, nullptr);
    ASSERT_TRUE(r) << c.type << ": " << r.error().Text();
    EXPECT_EQ((*r)->RuleType(), c.want) << c.type;
  }
}

}  // namespace
}  // namespace zentra::rules::common
