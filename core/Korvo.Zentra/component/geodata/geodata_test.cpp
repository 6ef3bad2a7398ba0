/*
 * Exercises the geodata front door end to end: small GeoSite, GeoIP and MMDB files are built in
 * memory, then either written into a temporary home or served by a local web server for the
 * initialisers to fetch. Results are checked on the returned matchers, on the files left in the
 * home and on captured log lines, which show work the return value hides, such as a shared build
 * or a second try. Settings, caches and in-use flags belong to the whole process, so the fixture
 * resets settings and caches before each test, and a check that runs once per process needs a
 * fresh one.
 */
#include "component/geodata/geodata.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "component/geodata/loader.h"
#include "component/geodata/router/records_testing.h"
#include "component/http/web_server_testing.h"
#include "component/mmdb/mmdb.h"
#include "component/mmdb/mmdb_writer_testing.h"
#include "testing/fresh_process.h"
#include "testing/log_capture.h"

namespace zentra::component::geodata {
namespace {

using router::Domain;
using testing::TempHome;
namespace netip = common::netip;

using testing::Hex;

// The third list holds the attributes of each domain, by position: example.cn has none,
// ads.example.com has "ads", both.example.com has "ads" and "!cn". The expected counts below
// follow from this: cn@ads keeps two domains and cn@ads@!cn keeps one.
const std::vector<testing::SiteEntry> kSites = {
    {"cn",
     {{Domain::RootDomain, "example.cn"}, {Domain::Full, "ads.example.com"}, {Domain::Full, "both.example.com"}},
     {{}, {"ads"}, {"ads", "!cn"}}},
    {"us", {{Domain::Full, "us.test"}}},
};
// One code is in upper case and one in lower case, so the look-ups by "cn" and "!CN" also show
// that case is ignored.
const std::vector<testing::IPEntry> kIPs = {{"CN", {"1.0.0.0/8"}}, {"us", {"8.0.0.0/8"}}};

class Geodata : public ::testing::Test {
 protected:
  // One web server for the suite: each takes a while to stop.
  static void SetUpTestSuite() { web_ = new http::testing::WebServer; }
  static void TearDownTestSuite() {
    delete web_;
    web_ = nullptr;
  }
  static http::testing::WebServer& Web() { return *web_; }
  static inline http::testing::WebServer* web_ = nullptr;

  void SetUp() override {
    // The caches outlive a test, so a matcher stored by an earlier one would otherwise answer here
    // without the new home's file being read.
    ClearGeoSiteCache();
    ClearGeoIPCache();
    SetLoader("memconservative");
    SetSiteMatcher("succinct");
    // With the mode off, InitGeoIP works on the country MMDB; tests of the GeoIP file must switch
    // it on themselves.
    SetGeodataMode(false);
    // The four setters share one signature, so a list of function pointers can reset them all; no
    // test inherits a download address from another.
    for (auto* set : {&SetGeoIpUrl, &SetGeoSiteUrl, &SetMmdbUrl, &SetASNUrl}) (*set)("");
  }
  void TearDown() override {
    ClearGeoSiteCache();
    ClearGeoIPCache();
    mmdb::ReloadIP();
    mmdb::ReloadASN();
  }
  void WriteSites() { home_.Write("GeoSite.dat", testing::SiteList(kSites).SerializeAsString()); }
  void WriteIPs() { home_.Write("GeoIP.dat", testing::IPList(kIPs).SerializeAsString()); }

  TempHome home_;
};

TEST_F(Geodata, SiteListSyntax) {
  WriteSites();
  zentra::testing::LogCapture log;
  auto neg = LoadGeoSiteMatcher("!cn");
  ASSERT_TRUE(neg);
  // a.example.cn falls under the root domain example.cn, so "cn" matches it and the negation turns
  // that into false; us.test is in no "cn" pattern, so it comes out true.
  EXPECT_FALSE((*neg)->ApplyDomain("a.example.cn"));
  EXPECT_TRUE((*neg)->ApplyDomain("us.test"));
  auto plain = LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(plain);
  // The closing quote in the pattern ends the name, so a line for a longer one such as cn@ads
  // would not be counted.
  EXPECT_EQ(log.Count("Load GeoSite rule: cn\""), 1) << log.All();  // the negation shared the build

  // Case and the spaces around "@" are dropped before the look-up, as the logged name cn@ads
  // shows.
  auto ads = LoadGeoSiteMatcher("CN @ Ads");
  ASSERT_TRUE(ads);
  EXPECT_TRUE(log.Has("Load GeoSite rule: cn@ads"));
  EXPECT_EQ((*ads)->Count(), 2u);
  EXPECT_TRUE((*ads)->ApplyDomain("ads.example.com"));
  // x.example.cn would match the whole list through example.cn, but that domain has no attribute
  // and is filtered out.
  EXPECT_FALSE((*ads)->ApplyDomain("x.example.cn"));

  // Several attributes must all be present on a domain: ads.example.com has only "ads" and drops
  // out, which leaves both.example.com.
  auto two = LoadGeoSiteMatcher("cn@ads@!cn");
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)->Count(), 1u);  // attribute "!cn" is a name, not a negation
  EXPECT_TRUE((*two)->ApplyDomain("both.example.com"));

  // An "@" with nothing after it does not filter: the whole list is loaded and the empty attribute
  // list is only logged.
  auto whole = LoadGeoSiteMatcher("us@");
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)->Count(), 1u);
  EXPECT_TRUE(log.Has("empty attribute list: us@"));

  // A filter that leaves nothing is no error. The caller gets a matcher with no patterns, and the
  // log line is the only sign of it.
  auto none = LoadGeoSiteMatcher("us@ads");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->Count(), 0u);
  EXPECT_TRUE(log.Has("attribute match no rule: geosite: us@ads"));

  (void)LoadGeoSiteMatcher("cn@a@b");
  (void)LoadGeoSiteMatcher("cn@b@a");
  // Attributes keep the order they were written in, so the two spellings count as different rules
  // and each is loaded under its own name.
  EXPECT_TRUE(log.Has("Load GeoSite rule: cn@a,b"));
  EXPECT_TRUE(log.Has("Load GeoSite rule: cn@b,a"));

  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {{"", "country code could not be empty"},
             {"!", "country code could not be empty"},
             {"@ads", "empty listname in rule: @ads"}};
  // A lone "!" has nothing left once the negation is taken off, so it fails just like the empty
  // text.
  for (const auto& b : bad) {
    auto m = LoadGeoSiteMatcher(b.text);
    ASSERT_FALSE(m) << b.text;
    EXPECT_EQ(m.error().Text(), b.error);
  }
}

TEST_F(Geodata, AddressCodes) {
  WriteIPs();
  auto cn = LoadGeoIPMatcher("cn");
  ASSERT_TRUE(cn);
  EXPECT_TRUE((*cn)->Match(*netip::ParseAddr("1.2.3.4")));
  auto not_cn = LoadGeoIPMatcher("!CN");
  ASSERT_TRUE(not_cn);
  EXPECT_TRUE((*not_cn)->Match(*netip::ParseAddr("8.8.8.8")));
  // A lone "!" reaches the loader, which finds no empty code.
  auto lone = LoadGeoIPMatcher("!");
  ASSERT_FALSE(lone);
  EXPECT_NE(lone.error().Text().find("not found"), std::string::npos) << lone.error().Text();
  // An empty text is refused before any look-up, unlike the lone "!" above, so the message
  // differs.
  EXPECT_EQ(LoadGeoIPMatcher("").error().Text(), "country code could not be empty");
}

TEST_F(Geodata, SettingsAndLoaderNames) {
  SetSiteMatcher("hybrid");
  EXPECT_EQ(SiteMatcher(), "mph");
  // Names are compared exactly, so upper-case "MPH" is an unknown name and falls back to
  // "succinct".
  SetSiteMatcher("MPH");
  EXPECT_EQ(SiteMatcher(), "succinct");
  SetLoader("memc");
  EXPECT_EQ(LoaderName(), "memconservative");
  // The short form is translated by SetLoader alone; the registry knows only the full names.
  auto l = GetGeoDataLoader("memc");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "unable to locate GeoData loader memc");

  // Both loaders and both groups answer alike.
  WriteSites();
  for (const char* loader : {"standard", "memconservative"})
    for (const char* matcher : {"mph", "succinct"}) {
      // Each of the four combinations needs an empty cache, or the matcher built in the first
      // round could answer for the others.
      ClearGeoSiteCache();
      SetLoader(loader);
      SetSiteMatcher(matcher);
      auto m = LoadGeoSiteMatcher("cn");
      ASSERT_TRUE(m) << loader << matcher;
      EXPECT_TRUE((*m)->ApplyDomain("deep.example.cn")) << loader << matcher;
      EXPECT_FALSE((*m)->ApplyDomain("us.test")) << loader << matcher;
    }
}

TEST_F(Geodata, ClearingTheCacheReadsTheFileAgain) {
  WriteSites();
  ASSERT_TRUE(LoadGeoSiteMatcher("us"));
  home_.Write("GeoSite.dat", testing::SiteList({{"us", {{Domain::Full, "new.test"}}}}).SerializeAsString());
  EXPECT_FALSE((*LoadGeoSiteMatcher("us"))->ApplyDomain("new.test"));  // still the stored one
  // Peek does not wait for a load, so a non-null result here proves that the matcher is still
  // stored.
  EXPECT_TRUE(PeekGeoSiteMatcher("us"));
  ClearGeoSiteCache();
  EXPECT_TRUE((*LoadGeoSiteMatcher("us"))->ApplyDomain("new.test"));
}

TEST_F(Geodata, MissingFilesAreDownloadedAndCheckedFirst) {
  auto& web = Web();
  ASSERT_TRUE(web.Ready());
  zentra::testing::LogCapture log;

  // A 404 page is not put in place.
  SetGeoSiteUrl(web.Url("/status/404"));
  auto r = InitGeoSite();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("can't download GeoSite.dat: ")) << r.error().Text();
  EXPECT_FALSE(std::filesystem::exists(home_.Path("GeoSite.dat")));
  // The in-use flag is set before the file is fetched, so it stays on even though the
  // initialisation failed.
  EXPECT_TRUE(GeoSiteEnable());

  // A list without "cn" is refused too, after one more try.
  const auto no_cn = testing::SiteList({{"us", {{Domain::Full, "us.test"}}}}).SerializeAsString();
  // These bytes are a well-formed list, yet the check looks for "cn" in it and finds only "us".
  SetGeoSiteUrl(web.Url("/hex/a/" + Hex(no_cn)));
  EXPECT_FALSE(InitGeoSite());
  EXPECT_TRUE(log.Has("GeoSite.dat invalid, remove and download: ")) << log.All();
  EXPECT_FALSE(std::filesystem::exists(home_.Path("GeoSite.dat")));

  const auto good = testing::SiteList(kSites).SerializeAsString();
  SetGeoSiteUrl(web.Url("/hex/b/" + Hex(good)));
  ASSERT_TRUE(InitGeoSite());
  EXPECT_TRUE(log.Has("Can't find GeoSite.dat, start download"));
  EXPECT_TRUE(log.Has("Download GeoSite.dat finish"));
  EXPECT_TRUE(std::filesystem::exists(home_.Path("GeoSite.dat")));
  // The expected mode is 0644 less the bits of the process mask: a mask of 022 leaves 0644, one of
  // 077 leaves 0600. The mask can only be read by setting it, and umask returns the one that was
  // in force when the file was written.
  EXPECT_EQ(std::filesystem::status(home_.Path("GeoSite.dat")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644) & ~std::filesystem::perms(::umask(022) & 0777));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.Dir()), {}), 1);  // no temporary left
}

// The GeoIP file is checked once in a process's life, so the check runs in a
// process that has not checked it yet.
TEST_F(Geodata, AnInvalidFileIsReplaced) {
  zentra::testing::InFreshProcess([&] {
    auto& web = Web();
    ASSERT_TRUE(web.Ready());
    // Only in this mode does InitGeoIP look at the GeoIP file, so the mode has to be set before
    // the call.
    SetGeodataMode(true);
    home_.Write("GEOIP.dat", "garbage");  // found ignoring case
    SetGeoIpUrl(web.Url("/hex/c/" + Hex(testing::IPList(kIPs).SerializeAsString())));
    zentra::testing::LogCapture log;
    ASSERT_TRUE(InitGeoIP());
    EXPECT_TRUE(log.Has("GeoIP.dat invalid, remove and download: ")) << log.All();
    EXPECT_TRUE(GeoIpEnable());
    auto m = LoadGeoIPMatcher("cn");
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_TRUE((*m)->Match(*netip::ParseAddr("1.1.1.1")));
  });
}

TEST_F(Geodata, MmdbModeDownloadsTheCountryAndAsnDatabases) {
  auto& web = Web();
  ASSERT_TRUE(web.Ready());
  mmdb::testing::Writer country("GeoLite2-Country");
  country.Insert("1.0.0.0/8", mmdb::testing::Map{{"country", mmdb::testing::Map{{"iso_code", "CN"}}}});
  SetMmdbUrl(web.Url("/hex/d/" + Hex(country.Bytes())));
  mmdb::testing::Writer asn("GeoLite2-ASN");
  asn.Insert("1.0.0.0/8", mmdb::testing::Map{{"autonomous_system_number", mmdb::testing::Value(std::uint32_t{7})}});
  SetASNUrl(web.Url("/hex/e/" + Hex(asn.Bytes())));
  zentra::testing::LogCapture log;
  ASSERT_TRUE(InitGeoIP());
  ASSERT_TRUE(InitASN());
  EXPECT_TRUE(log.Has("Can't find MMDB, start download"));
  EXPECT_TRUE(log.Has("Download ASN.mmdb finish"));
  auto ip = mmdb::IPInstance();
  ASSERT_TRUE(ip);
  auto a = *netip::ParseAddr("1.2.3.4");
  // The database stores "CN"; LookupCode gives codes in lower case.
  EXPECT_EQ((*ip)->LookupCode(mmdb::Bytes(a)), std::vector<std::string>{"cn"});
  EXPECT_EQ((*mmdb::ASNInstance())->LookupASN(mmdb::Bytes(a)).first, "7");

  // Once verified, a file that went missing is downloaded and not checked
  // again; the download itself is checked.
  std::filesystem::remove(home_.Path("geoip.zentradb"));
  SetMmdbUrl(web.Url("/status/500"));
  // The earlier verification does not excuse a failed fetch: the file is gone and a 500 answer is
  // an error.
  EXPECT_FALSE(InitGeoIP());
  SetMmdbUrl(web.Url("/hex/d/" + Hex(country.Bytes())));
  EXPECT_TRUE(InitGeoIP());
  // The log covers the whole test, so neither the first set-up nor the repeat found a file or
  // download invalid.
  EXPECT_FALSE(log.Has("MMDB invalid"));
}

// A missing database served as junk: the check fails, a warning says so,
// one more download is made and checked, then the set-up fails; nothing is
// put in place.
TEST_F(Geodata, JunkIsFetchedTwiceAndNeverPutInPlace) {
  auto& web = Web();
  ASSERT_TRUE(web.Ready());
  // Setter and initialiser are plain function pointers, so one loop can run the same checks for
  // all four databases.
  struct Case {
    std::string key;
    void (*set_url)(const std::string&);
    bool geodata_mode;
    Result<void> (*init)();
    std::string warning, error, file;
  };
  const Case cases[] = {
      {"site", SetGeoSiteUrl, false, InitGeoSite, "GeoSite.dat invalid, remove and download: ",
       "can't download GeoSite.dat: ", "GeoSite.dat"},
      {"ip", SetGeoIpUrl, true, InitGeoIP, "GeoIP.dat invalid, remove and download: ", "can't download GeoIP.dat: ",
       "GeoIP.dat"},
      {"mmdb", SetMmdbUrl, false, InitGeoIP, "MMDB invalid, remove and download", "can't download MMDB: ",
       "Country.mmdb"},
      {"asn", SetASNUrl, false, InitASN, "ASN invalid, remove and download", "can't download ASN: ", "ASN.mmdb"},
  };
  // The process number and a random number make the counter paths differ between runs, so the hit
  // counts start from zero.
  const std::string key = std::to_string(::getpid()) + "-" + std::to_string(std::rand());
  for (const auto& c : cases) {
    SetGeodataMode(c.geodata_mode);
    c.set_url(web.Url("/counted/" + c.key + key + "/" + Hex("junk, not a database")));
    zentra::testing::LogCapture log;
    auto r = c.init();
    ASSERT_FALSE(r) << c.key;
    EXPECT_TRUE(r.error().Text().starts_with(c.error)) << c.key << ": " << r.error().Text();
    EXPECT_TRUE(log.Has(c.warning)) << c.key << ": " << log.All();
    // The server reports how often the counted path was requested: the first download and the
    // single retry make two. A failed request becomes "?" and so fails the comparison.
    auto hits = Download(web.Url("/hits/" + c.key + key));
    EXPECT_EQ(hits.value_or("?"), "2") << c.key;
    // An empty home shows that neither the refused download nor a temporary file was left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.Dir()), {}), 0) << c.key;
  }
}

}  // namespace
}  // namespace zentra::component::geodata
