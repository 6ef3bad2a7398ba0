/*
 * Tests the geodata builder from single functions up to finished databases. The first group feeds
 * small literal texts to the range, site-list and blocked-list parsers and compares whole results
 * or exact error texts. The fixture tests then copy the built files into a temporary home and read
 * them through the same loaders and database readers the engine uses, ending with an update from a
 * local server. Those tests share process-wide caches, mode and URLs, so each one has to load
 * after its files are in place and put back what it changed.
 */
#include "component/geodata/builder/builder.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/base64/base64.h"
#include "common/netip/addr.h"
#include "component/geodata/geodata.h"
#include "component/geodata/router/records_testing.h"
#include "component/http/web_server_testing.h"
#include "component/mmdb/mmdb.h"
#include "component/mmdb/mmdb_writer_testing.h"
#include "component/updater/geo.h"
#include "testing/io_loop.h"
#include "testing/shell.h"

namespace zentra::component::geodata::builder {
namespace {

using router::Domain;
namespace netip = common::netip;

U128 V4(const char* text) {
  const auto b = netip::ParseAddr(text)->As4();
  return U128((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3]);
}

// Joins the networks with single spaces so that a case can be written as one string. Addresses are
// cut to 32 bits, which makes this fit for IPv4 results only.
std::string Show(const std::vector<std::pair<U128, int>>& cidrs) {
  std::string out;
  for (const auto& [addr, bits] : cidrs) {
    const auto n = static_cast<std::uint32_t>(addr);
    out += fmt::format("{}{}.{}.{}.{}/{}", out.empty() ? "" : " ", n >> 24, (n >> 16) & 255, (n >> 8) & 255, n & 255, bits);
  }
  return out;
}

TEST(Builder, RangesSplitIntoExactNetworks) {
  const std::vector<std::tuple<const char*, const char*, std::string>> cases = {
      {"1.0.0.0", "1.0.0.255", "1.0.0.0/24"},
      {"1.0.1.0", "1.0.3.255", "1.0.1.0/24 1.0.2.0/23"},
      {"10.0.0.5", "10.0.0.5", "10.0.0.5/32"},
      {"10.0.0.255", "10.0.1.0", "10.0.0.255/32 10.0.1.0/32"},
      {"0.0.0.0", "255.255.255.255", "0.0.0.0/0"},
      {"255.255.255.254", "255.255.255.255", "255.255.255.254/31"},
      {"1.2.3.1", "1.2.3.6", "1.2.3.1/32 1.2.3.2/31 1.2.3.4/31 1.2.3.6/32"},
  };
  for (const auto& [first, last, want] : cases) EXPECT_EQ(Show(RangeToCIDRs(V4(first), V4(last), 32)), want) << first;

  // The full 128-bit space holds 2^128 addresses, a count that wraps to 0 in U128. These cases pin
  // the ends of the number range, where computing a size or stepping past the last address would
  // overflow.
  const U128 all = ~U128(0);
  EXPECT_EQ(RangeToCIDRs(0, all, 128), (std::vector<std::pair<U128, int>>{{0, 0}}));
  EXPECT_EQ(RangeToCIDRs(all - 1, all, 128), (std::vector<std::pair<U128, int>>{{all - 1, 127}}));
  // Starting at 1 forces one network of each length from /128 down to /1: 1/128, 2/127, 4/126 and
  // so on up to the upper half of the space, 128 in all.
  EXPECT_EQ(RangeToCIDRs(1, all, 128).size(), 128u);
}

TEST(Builder, RangeTablesParseSortClipAndJoin) {
  // The input is out of order on purpose and mixes in an IPv6 row, a CRLF ending and a blank line,
  // none of which may upset the parse.
  auto rows = ParseRanges(
      "1.0.4.0,1.0.7.255,AU\n"
      "2001:db8::,2001:db8::ffff,JP\r\n"
      "1.0.0.0,1.0.0.255,AU\n"
      "1.0.1.0,1.0.3.255,AU\n"
      "1.0.2.0,1.0.8.255,CN\n"  // overlaps: the range that starts first keeps the shared part
      "\n",
      "t.csv", 1);
  ASSERT_TRUE(rows) << rows.error().Text();
  Normalise(*rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].first, V4("1.0.0.0"));
  EXPECT_EQ((*rows)[0].last, V4("1.0.3.255"));
  EXPECT_EQ((*rows)[1].first, V4("1.0.4.0"));
  EXPECT_EQ((*rows)[1].last, V4("1.0.8.255"));
  EXPECT_EQ((*rows)[1].fields, std::vector<std::string>{"CN"});
  EXPECT_FALSE((*rows)[2].v4);

  // The comma inside the quotes must not split the column, and each doubled quote must come out as
  // one.
  auto asn = ParseRanges(R"(2.26.200.0,2.26.215.255,201907,"LLC ""SPUTNIK"", Ltd")", "asn.csv", 2);
  ASSERT_TRUE(asn) << asn.error().Text();
  EXPECT_EQ((*asn)[0].fields, (std::vector<std::string>{"201907", R"(LLC "SPUTNIK", Ltd)"}));

  // The full error text is compared, line number included. Several inputs lack a final newline, so
  // they also show that an unterminated last line is still parsed.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"1.0.0.0,1.0.0.255\n", "t.csv:1: 2 columns where 3 were expected"},
      {"1.0.0.0,1.0.0.255,AU\n1.0.0.x,1.0.0.255,AU\n", "t.csv:2: not an IP address: 1.0.0.x"},
      {"1.0.0.9,1.0.0.1,AU", "t.csv:1: the range ends before it starts"},
      {"1.0.0.0,::1,AU", "t.csv:1: the range mixes IPv4 and IPv6"},
      {"1.0.0.0,1.0.0.1,", "t.csv:1: column 3 is empty"},
      {"1.0.0.0,1.0.0.1,\"AU", "t.csv:1: unterminated quote"},
  };
  for (const auto& [text, want] : bad) {
    auto r = ParseRanges(text, "t.csv", 1);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), want);
  }
}

TEST(Builder, SiteListsResolveIncludesWithTheirAttributeFilters) {
  SiteSources lists;
  // An ASSERT inside this lambda returns from the lambda alone, not from the test, so a list that
  // fails to parse is reported and then simply missing from the map.
  auto add = [&](const std::string& name, const std::string& text) {
    auto lines = ParseSiteList(text, name);
    ASSERT_TRUE(lines) << lines.error().Text();
    lists[name] = *lines;
  };
  add("a", "# comment\nexample.cn @cn\nfull:ads.example.com @ads # trailing\nkeyword:kw\nregexp:^r[0-9]+\\.com$\n");
  // A plain attribute on an include keeps the rules that carry it, and one after a minus drops
  // them. The dropped attribute here is named "!cn", so c.com goes and C.Org stays, lower-cased.
  // Rules come out in the order of the lines, with an include expanded where it stands.
  add("b", "include:a @ads\ninclude:c @-!cn\ndomain:b.com\nexample.cn @cn\n");
  add("c", "c.com @!cn\nC.Org\n");
  auto site = BuildGeoSite(lists, {"blocked.example", "x.test"});
  ASSERT_TRUE(site) << site.error().Text();

  // Gathers the rules of all entries with this code, so an entry written twice would show up as
  // repeated rules. A code that is absent gives an empty list.
  auto entry = [&](const std::string& code) -> std::vector<std::string> {
    std::vector<std::string> out;
    for (const auto& e : site->entry())
      if (e.country_code() == code)
        for (const auto& d : e.domain()) {
          std::string attrs;
          for (const auto& a : d.attribute()) attrs += "@" + a.key();
          out.push_back(Domain::Type_Name(d.type()) + ":" + d.value() + attrs);
        }
    return out;
  };
  EXPECT_EQ(entry("A"), (std::vector<std::string>{"RootDomain:example.cn@cn", "Full:ads.example.com@ads", "Plain:kw",
                                                  "Regex:^r[0-9]+\\.com$"}));
  // Only the rule tagged ads from a, the rule without !cn from c, and no second example.cn.
  EXPECT_EQ(entry("B"), (std::vector<std::string>{"Full:ads.example.com@ads", "RootDomain:c.org", "RootDomain:b.com",
                                                  "RootDomain:example.cn@cn"}));
  EXPECT_EQ(entry("GFW"), (std::vector<std::string>{"RootDomain:blocked.example", "RootDomain:x.test"}));

  // Resolution goes from loop into loop2 and meets loop again on the second line of loop2. The
  // error names that closing line, not the place where the walk began.
  add("loop", "include:loop2\n");
  add("loop2", "x.com\ninclude:loop\n");
  auto cycle = BuildGeoSite(lists, {});
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().Text(), "loop2:2: the includes of loop form a cycle");
  // With loop gone, the same include line now points at nothing, so the same position must carry
  // the other message.
  lists.erase("loop");
  auto missing = BuildGeoSite(lists, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "loop2:2: no list named loop");
}

// Errors surface while a list is parsed, before any entry is built; even a regular expression is
// tried at this stage. The first case has a good line ahead of the bad one to prove that lines are
// counted from 1.
TEST(Builder, SiteLinesThatDoNotParseNameFileAndLine) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"ok.com\nfoo:bar\n", "cn:2: unknown rule kind: foo"},
      {"exa$mple.com\n", "cn:1: not a domain: exa$mple.com"},
      {"full:\n", "cn:1: not a domain: "},
      {"keyword:\n", "cn:1: empty keyword"},
      {"regexp:(unclosed\n", "cn:1: not a regular expression: (unclosed"},
      {"a.com b.com\n", "cn:1: unexpected text: b.com"},
      {"a.com @\n", "cn:1: unexpected text: @"},
      {"include:bad/name\n", "cn:1: not a list name: bad/name"},
      {"include:x @-\n", "cn:1: unexpected text: @-"},
  };
  for (const auto& [text, want] : bad) {
    auto r = ParseSiteList(text, "cn");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), want);
  }
}

TEST(Builder, BlockedListHostsComeFromHostRulesOnly) {
  const std::string list =
      "[AutoProxy 0.2.9]\n! comment ||not.this\n||blogjav.net\n.sub.example.org\n|http://85.17.73.31/\n"
      "|https://www.Example.com/path\n@@||exception.com\n/^https?:\\/\\/regex\\.com/\n||wild*.com\nplain.com\n"
      "||blogjav.net^\n||port.example:8080\n";
  // The parser takes base64 text, so the readable list is encoded first. Paths and ports are cut
  // off, hosts are lower-cased, and the second blogjav.net rule adds nothing because the host is
  // already there.
  auto hosts = ParseBlockedList(common::base64::Encode(list, common::base64::Encoding::Std), "gfw.txt");
  ASSERT_TRUE(hosts) << hosts.error().Text();
  EXPECT_EQ(*hosts, (std::vector<std::string>{"blogjav.net", "sub.example.org", "85.17.73.31", "www.example.com",
                                              "port.example"}));
  auto bad = ParseBlockedList("not base64!", "gfw.txt");
  ASSERT_FALSE(bad);
  // Only the start of the message is pinned, since the decoder's own detail follows it.
  EXPECT_EQ(bad.error().Text().rfind("gfw.txt: illegal base64 data", 0), 0u) << bad.error().Text();
}

// Yields 4 bytes for IPv4 and 16 for IPv6, the form the database lookups take. The address is held
// in a local because the copy reads from its storage.
std::vector<std::uint8_t> bytes(const char* ip) {
  auto a = *netip::ParseAddr(ip);
  return std::vector<std::uint8_t>(a.data(), a.data() + a.size());
}

// The files the build writes from the sources in the tree, as the engine reads them.
class ShippedGeodata : public ::testing::Test {
 protected:
  // The caches and the open databases belong to the process, so they are dropped after the copy.
  // Otherwise a test could answer from files an earlier test had loaded.
  void SetUp() override {
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"GEOSITE.dat", "GeoSite.dat"},
                                                                                   {"GEOIP.dat", "GeoIP.dat"},
                                                                                   {"GEOIP.zentradb", "geoip.zentradb"},
                                                                                   {"ASN.mmdb", "ASN.mmdb"}})
      std::filesystem::copy_file(std::string(GEODATA_DIR) + "/" + from, home_.Path(to));
    ClearGeoSiteCache();
    ClearGeoIPCache();
    mmdb::ReloadIP();
    mmdb::ReloadASN();
  }
  // Runs even when an ASSERT ended the test early, so the mode switched on by one test cannot
  // reach the next. It also comes before home_ is destroyed.
  void TearDown() override {
    SetGeodataMode(false);
    ClearGeoSiteCache();
    ClearGeoIPCache();
    mmdb::ReloadIP();
    mmdb::ReloadASN();
  }
  testing::TempHome home_;
};

TEST_F(ShippedGeodata, SiteListsMatch) {
  ASSERT_TRUE(InitGeoSite());
  // "cn@ads" keeps just the cn rules tagged ads, which is why baidu.com matches cn but not cn@ads.
  // In "geolocation-!cn" the mark is part of the name, as only a leading one negates.
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"cn", "www.gov.cn", true},        {"cn", "baidu.com", true},          {"cn", "www.baidu.com", true},
      {"cn", "example.org", false},      {"gfw", "blogjav.net", true},       {"gfw", "www.blogjav.net", true},
      {"gfw", "baidu.com", false},       {"cn@ads", "adx.36kr.com", true},   {"cn@ads", "baidu.com", false},
      {"geolocation-!cn", "github.com", true}, {"private", "localhost", true}, {"category-ads-all", "doubleclick.net", true},
  };
  for (const auto& [list, host, want] : cases) {
    auto m = LoadGeoSiteMatcher(list);
    ASSERT_TRUE(m) << list << ": " << m.error().Text();
    EXPECT_EQ((*m)->ApplyDomain(host), want) << list << " " << host;
  }
}

TEST_F(ShippedGeodata, AddressListsAndDatabasesMatch) {
  // The mode decides which file InitGeoIP prepares, so it is set before the call: first the .dat
  // lists, then further down the country database.
  SetGeodataMode(true);
  ASSERT_TRUE(InitGeoIP());
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"cn", "1.0.1.1", true},      {"cn", "1.0.0.1", false},     {"au", "1.0.0.1", true},
      {"private", "10.1.2.3", true}, {"private", "192.168.9.9", true}, {"private", "fd00::1", true},
      {"private", "8.8.8.8", false}, {"cn", "240e::1", true},
  };
  for (const auto& [code, ip, want] : cases) {
    auto m = LoadGeoIPMatcher(code);
    ASSERT_TRUE(m) << code << ": " << m.error().Text();
    EXPECT_EQ((*m)->Match(*netip::ParseAddr(ip)), want) << code << " " << ip;
  }

  SetGeodataMode(false);
  ASSERT_TRUE(InitGeoIP());
  ASSERT_TRUE(InitASN());
  auto country = mmdb::IPInstance();
  ASSERT_TRUE(country) << country.error().Text();
  auto asn = mmdb::ASNInstance();
  ASSERT_TRUE(asn) << asn.error().Text();
  // The reader gives codes in lower case although the file stores "CN", as the command-line lookup
  // at the end of this test shows.
  EXPECT_EQ((*country)->LookupCode(bytes("1.0.1.1")), std::vector<std::string>{"cn"});
  EXPECT_EQ((*country)->LookupCode(bytes("240e::1")), std::vector<std::string>{"cn"});
  EXPECT_EQ((*asn)->LookupASN(bytes("1.0.0.1")), std::make_pair(std::string("13335"), std::string("Cloudflare, Inc.")));
  EXPECT_EQ((*asn)->LookupASN(bytes("2001:200::1")), std::make_pair(std::string("2500"), std::string("WIDE Project")));

  // The reference reader's command-line tool reads the same.
  const auto look = [&](const char* file, const char* ip, const char* path) {
    return zentra::testing::RunShell(fmt::format("mmdblookup --file {} --ip {} {} 2>&1", home_.Path(file), ip, path));
  };
  auto r = look("ASN.mmdb", "1.0.0.1", "autonomous_system_number");
  EXPECT_NE(r.output.find("13335 <uint32>"), std::string::npos) << r.output;
  // Asks with the IPv4-mapped IPv6 form, which must lead to the same record as the plain IPv4
  // address.
  r = look("geoip.zentradb", "::ffff:1.0.1.1", "country iso_code");
  EXPECT_NE(r.output.find("\"CN\""), std::string::npos) << r.output;
}

TEST_F(ShippedGeodata, UpdatesFromTheGeodataAddressesReplaceThem) {
  // Files of the layouts the default addresses serve, on a local server.
  http::testing::WebServer web;
  ASSERT_TRUE(web.Ready());
  mmdb::testing::Writer country("GeoLite2-Country");
  country.Insert("1.0.1.0/24", mmdb::Map{{"country", mmdb::Map{{"iso_code", "JP"}}}});
  mmdb::testing::Writer asn("GeoLite2-ASN");
  asn.Insert("1.0.0.0/24", mmdb::Map{{"autonomous_system_number", mmdb::Value(std::uint32_t{64500})},
                                     {"autonomous_system_organization", "Example"}});
  const auto site = testing::SiteList({{"cn", {{Domain::Full, "only.example"}}}}).SerializeAsString();
  // The URL path itself carries the file as hex, so the server needs no files of its own.
  const auto serve = [&](const std::string& b, const char* tag) {
    return web.Url(fmt::format("/hex/{}/{}", tag, testing::Hex(b)));
  };
  SetMmdbUrl(serve(country.Bytes(), "m"));
  SetASNUrl(serve(asn.Bytes(), "a"));
  SetGeoSiteUrl(serve(site, "s"));
  ASSERT_TRUE(InitGeoSite());
  ASSERT_TRUE(InitGeoIP());
  ASSERT_TRUE(InitASN());
  // Loads the old cn matcher into the cache before the update. Without this the last two checks
  // would pass even if the update never cleared cached matchers.
  ASSERT_TRUE((*LoadGeoSiteMatcher("cn"))->ApplyDomain("baidu.com"));

  zentra::testing::IoLoop loop;
  auto r = loop.Run(updater::UpdateGeoDatabases());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*mmdb::IPInstance())->LookupCode(bytes("1.0.1.1")), std::vector<std::string>{"jp"});
  EXPECT_EQ((*mmdb::ASNInstance())->LookupASN(bytes("1.0.0.1")), std::make_pair(std::string("64500"), std::string("Example")));
  auto cn = LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(cn);
  EXPECT_TRUE((*cn)->ApplyDomain("only.example"));
  EXPECT_FALSE((*cn)->ApplyDomain("baidu.com"));
  // The URLs are process-wide and TearDown leaves them alone, so they are emptied here.
  SetMmdbUrl("");
  SetASNUrl("");
  SetGeoSiteUrl("");
}

}  // namespace
}  // namespace zentra::component::geodata::builder
