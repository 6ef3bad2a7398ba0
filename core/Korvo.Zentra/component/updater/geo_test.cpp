/*
 * Runs the geodata updaters against a local web server, then checks the files in a temporary home
 * and what the loaders answer from them. The fixture writes known databases, points every source
 * URL at matching bytes and drops the loaded readers before each test. URLs, in-use flags and
 * caches belong to the process and not to the fixture object, so a test may change them and the
 * next SetUp puts back what it can. The tests go from single downloads and their refusals to the
 * refresh as a whole, its guard against a parallel run, and the slots.
 */
#include "component/updater/geo.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "component/geodata/geodata.h"
#include "component/geodata/router/records_testing.h"
#include "component/http/web_server_testing.h"
#include "component/mmdb/mmdb.h"
#include "component/mmdb/mmdb_writer_testing.h"
#include "component/updater/slots.h"
#include "testing/fresh_process.h"
#include "testing/io_loop.h"
#include "testing/log_capture.h"

namespace zentra::component::updater {
namespace {

namespace geodata = component::geodata;
using geodata::router::Domain;
namespace netip = common::netip;

using geodata::testing::Hex;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kSites =
    geodata::testing::SiteList({{"cn", {{Domain::Full, "a.cn"}}}}).SerializeAsString();
// Differs from kSites only by b.cn, so whether a matcher accepts b.cn tells which of the two lists
// it was loaded from.
const std::string kSitesNew =
    geodata::testing::SiteList({{"cn", {{Domain::Full, "a.cn"}, {Domain::Full, "b.cn"}}}}).SerializeAsString();
const std::string kIPs = geodata::testing::IPList({{"cn", {"1.0.0.0/8"}}}).SerializeAsString();

std::string Country(const char* code) {
  mmdb::testing::Writer w("GeoLite2-Country");
  w.Insert("1.0.0.0/8", mmdb::testing::Map{{"country", mmdb::testing::Map{{"iso_code", code}}}});
  return w.Bytes();
}

class GeoUpdater : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { web_ = new http::testing::WebServer; }
  static void TearDownTestSuite() {
    delete web_;
    web_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(web_->Ready());
    // The in-use flags last for the process: every database a test before
    // may have used has its file and a source that serves the same bytes.
    home_.Write("GeoSite.dat", kSites);
    home_.Write("GeoIP.dat", kIPs);
    home_.Write("geoip.zentradb", Country("CN"));
    home_.Write("ASN.mmdb", Country("CN"));
    geodata::SetGeoSiteUrl(Serve(kSites, "s"));
    geodata::SetGeoIpUrl(Serve(kIPs, "i"));
    geodata::SetMmdbUrl(Serve(Country("CN"), "m"));
    geodata::SetASNUrl(Serve(Country("CN"), "a"));
    geodata::SetGeodataMode(false);
    // Matchers and readers outlive a test. Without these resets one loaded earlier would go on
    // answering from the files of a home directory that is gone.
    geodata::ClearGeoIPCache();
    geodata::ClearGeoSiteCache();
    mmdb::ReloadIP();
    mmdb::ReloadASN();
  }
  // Runs while home_ still exists, and leaves neither geodata mode nor this test's site matcher
  // behind for the next one.
  void TearDown() override {
    geodata::SetGeodataMode(false);
    mmdb::ReloadIP();
    geodata::ClearGeoSiteCache();
  }
  static std::string Url(std::string_view path) { return web_->Url(path); }
  // The response body travels in the URL itself as hex, so a test needs no set-up on the server to
  // serve new bytes. The tag is one more path segment.
  static std::string Serve(std::string_view bytes, const char* tag = "t") {
    return Url(fmt::format("/hex/{}/{}", tag, Hex(bytes)));
  }
  Result<void> Run(Task<Result<void>> t) { return loop_.Run(std::move(t)); }

  geodata::testing::TempHome home_;
  zentra::testing::IoLoop loop_;
  static inline http::testing::WebServer* web_ = nullptr;
};

// A database stays in use for the life of the process once anything used it,
// so the check runs in a process where nothing did.
TEST_F(GeoUpdater, NothingInUseFetchesNothing) {
  zentra::testing::InFreshProcess([&] {
    ASSERT_FALSE(geodata::GeoSiteEnable() || geodata::GeoIpEnable() || geodata::ASNEnable());
    // Any fetch from this source would answer 500 and turn into an error, so a successful refresh
    // shows that GeoSite was left out.
    geodata::SetGeoSiteUrl(Url("/status/500"));
    EXPECT_TRUE(Run(UpdateGeoDatabases()));
  });
}

TEST_F(GeoUpdater, WithPathWritesWhatLoads) {
  geodata::SetGeoSiteUrl(Serve(kSites));
  ASSERT_TRUE(UpdateGeoSiteWithPath(home_.Path("GeoSite.dat")));
  EXPECT_EQ(Slurp(home_.Path("GeoSite.dat")), kSites);
  // The installed file must not be writable by the group.
  EXPECT_EQ(std::filesystem::status(home_.Path("GeoSite.dat")).permissions() & std::filesystem::perms::group_write,
            std::filesystem::perms::none);

  // The loaders read that file, but a loaded matcher answers as before
  // until it is reloaded.
  ASSERT_FALSE((*geodata::LoadGeoSiteMatcher("cn"))->ApplyDomain("b.cn"));
  geodata::SetGeoSiteUrl(Serve(kSitesNew, "n"));
  ASSERT_TRUE(UpdateGeoSiteWithPath(home_.Path("GeoSite.dat")));
  EXPECT_EQ(Slurp(home_.Path("GeoSite.dat")), kSitesNew);
  EXPECT_FALSE((*geodata::LoadGeoSiteMatcher("cn"))->ApplyDomain("b.cn"));
  geodata::ClearGeoSiteCache();
  EXPECT_TRUE((*geodata::LoadGeoSiteMatcher("cn"))->ApplyDomain("b.cn"));

  // So too the GeoIP list at its standard path.
  const auto in_new = *netip::ParseAddr("2.0.0.1");
  ASSERT_FALSE((*geodata::LoadGeoIPMatcher("cn"))->Match(in_new));
  const auto ips_new = geodata::testing::IPList({{"cn", {"1.0.0.0/8", "2.0.0.0/8"}}}).SerializeAsString();
  geodata::SetGeoIpUrl(Serve(ips_new, "j"));
  ASSERT_TRUE(UpdateGeoIpWithPath(home_.Path("GeoIP.dat")));
  EXPECT_EQ(Slurp(home_.Path("GeoIP.dat")), ips_new);
  EXPECT_FALSE((*geodata::LoadGeoIPMatcher("cn"))->Match(in_new));
  geodata::ClearGeoIPCache();
  EXPECT_TRUE((*geodata::LoadGeoIPMatcher("cn"))->Match(in_new));
  // Puts the first list back and drops the matcher, so that the enlarged list does not stay
  // loaded.
  home_.Write("GeoIP.dat", kIPs);
  geodata::ClearGeoIPCache();

  geodata::SetMmdbUrl(Serve(Country("JP")));
  ASSERT_TRUE(UpdateMMDBWithPath(home_.Path("Country.mmdb")));
  auto ip = mmdb::IPInstance();
  ASSERT_TRUE(ip);
  auto a = *netip::ParseAddr("1.1.1.1");
  EXPECT_EQ((*ip)->LookupCode(mmdb::Bytes(a)), std::vector<std::string>{"jp"});
  // No ReloadIP call follows the second download: the next IPInstance must answer "kr" by itself,
  // where a reader kept from the first would still say "jp".
  geodata::SetMmdbUrl(Serve(Country("KR"), "k"));
  ASSERT_TRUE(UpdateMMDBWithPath(home_.Path("Country.mmdb")));
  EXPECT_EQ((*mmdb::IPInstance())->LookupCode(mmdb::Bytes(a)), std::vector<std::string>{"kr"});
}

TEST_F(GeoUpdater, RefusedDownloadsLeaveTheFile) {
  // SetUp wrote four files; without this one three remain: GeoSite.dat, GeoIP.dat and ASN.mmdb.
  // The count at the end of the test relies on that.
  std::filesystem::remove(home_.Path("geoip.zentradb"));
  // Three stages of refusal: a status other than 2xx, bytes that do not parse, and a list that
  // parses but holds only "us", where the check looks for "cn".
  struct Case {
    std::string url;
    std::string error_start;
  } cases[] = {
      {Url("/status/404"), "can't download GeoIP database file: "},
      {Serve("<html>error page</html>"), "invalid GeoIP database file: "},
      {Serve(geodata::testing::IPList({{"us", {"8.0.0.0/8"}}}).SerializeAsString()),
       "invalid GeoIP database file: country cn not found"},
  };
  for (const auto& c : cases) {
    geodata::SetGeoIpUrl(c.url);
    auto r = UpdateGeoIpWithPath(home_.Path("GeoIP.dat"));
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().Text().starts_with(c.error_start)) << r.error().Text();
    EXPECT_EQ(Slurp(home_.Path("GeoIP.dat")), kIPs);
  }
  geodata::SetMmdbUrl(Serve("not a database"));
  auto r = UpdateMMDBWithPath(home_.Path("Country.mmdb"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid MMDB database file: not a MaxMind DB file");
  // There was no Country.mmdb before, so a refused first download must not create one either.
  EXPECT_FALSE(std::filesystem::exists(home_.Path("Country.mmdb")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.Dir()), {}), 3);  // nothing left behind
}

TEST_F(GeoUpdater, PathsOutsideTheAllowedDirectoriesAreRefused) {
  geodata::SetGeoSiteUrl(Serve(kSites));
  std::filesystem::create_directory(home_.Path("real"));
  std::string outside = (std::filesystem::temp_directory_path() / "geodata-outside-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so from here on `outside` holds the name of the
  // real directory.
  ASSERT_NE(::mkdtemp(outside.data()), nullptr);
  std::filesystem::create_directory_symlink(outside, home_.Path("link"));
  // As text this path is beneath the home directory, but the link leads out of it. The refusal has
  // to come from where the path really ends, and the next check shows that nothing was written
  // through the link.
  EXPECT_FALSE(UpdateGeoSiteWithPath(home_.Path("link/GeoSite.dat")));
  EXPECT_FALSE(std::filesystem::exists(outside + "/GeoSite.dat"));
  EXPECT_FALSE(UpdateGeoSiteWithPath("/etc/geodata-test.dat"));
  // The same source and a real subdirectory succeed, which shows that the refusals above were
  // about the path and not the download.
  EXPECT_TRUE(UpdateGeoSiteWithPath(home_.Path("real/GeoSite.dat")));
  std::filesystem::remove_all(outside);
}

TEST_F(GeoUpdater, RefreshOfTheDatabasesInUse) {
  // Brings GeoSite into use; otherwise the refresh would pass it over and the checks below would
  // prove nothing.
  ASSERT_TRUE(geodata::InitGeoSite());
  // The content cannot tell a skipped write from a rewrite with equal bytes, so the write time is
  // compared instead.
  auto before = std::filesystem::last_write_time(home_.Path("GeoSite.dat"));
  ASSERT_TRUE(geodata::LoadGeoSiteMatcher("cn"));
  // The same bytes: nothing is written.
  EXPECT_TRUE(Run(UpdateGeoDatabases()));
  EXPECT_EQ(std::filesystem::last_write_time(home_.Path("GeoSite.dat")), before);

  geodata::SetGeoSiteUrl(Serve(kSitesNew, "x"));
  EXPECT_TRUE(Run(UpdateGeoDatabases()));
  EXPECT_EQ(Slurp(home_.Path("GeoSite.dat")), kSitesNew);
  // The test clears no cache here, so the refresh itself has to make the new list take effect.
  EXPECT_TRUE((*geodata::LoadGeoSiteMatcher("cn"))->ApplyDomain("b.cn"));

  geodata::SetGeoSiteUrl(Url("/status/404"));
  auto r = Run(UpdateGeoDatabases());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("can't download GeoSite database file: ")) << r.error().Text();
  EXPECT_EQ(Slurp(home_.Path("GeoSite.dat")), kSitesNew);
}

TEST_F(GeoUpdater, GeodataModeRefreshesTheGeoIPList) {
  // In this mode the refresh takes the GeoIP list in place of the MMDB file, which is why the
  // failing MMDB source below must do no harm.
  geodata::SetGeodataMode(true);
  ASSERT_TRUE(geodata::InitGeoIP());
  const auto fresh = geodata::testing::IPList({{"cn", {"1.0.0.0/8", "3.0.0.0/8"}}}).SerializeAsString();
  geodata::SetGeoIpUrl(Serve(fresh, "f"));
  geodata::SetMmdbUrl(Url("/status/500"));  // would fail were it fetched
  EXPECT_TRUE(Run(UpdateGeoDatabases()));
  EXPECT_EQ(Slurp(home_.Path("GeoIP.dat")), fresh);
}

TEST_F(GeoUpdater, ParallelRefreshIsRefused) {
  geodata::SetGeoSiteUrl(Url("/slow/20/50"));  // about a second
  ASSERT_TRUE(geodata::InitGeoSite());
  // Must exist before the first refresh starts, or the log line that the test waits for could be
  // missed.
  zentra::testing::LogCapture logs;
  auto first = std::async(std::launch::async, [&] { return Run(UpdateGeoDatabases()); });
  ASSERT_TRUE(logs.WaitFor("[GEO] Updating GEO database"));  // the first has taken the update
  auto second = Run(UpdateGeoDatabases());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "GEO database is updating, skip");
  // get() also waits for the first refresh to end, so the file is settled when the next line reads
  // it.
  EXPECT_FALSE(first.get());  // twenty kilobytes of "x" are no site list
  EXPECT_EQ(Slurp(home_.Path("GeoSite.dat")), kSites);
}

TEST_F(GeoUpdater, SlotsAnswerTheHandlersTypes) {
  Install();
  geodata::SetGeoSiteUrl(Serve(kSites));
  // The slot compares types exactly. "GEOSITE" downloads, while lower-case "mmdb" matches no
  // branch and returns success without writing a file.
  EXPECT_TRUE(slots::UpdateGeoData("GEOSITE", home_.Path("g.dat")));
  EXPECT_TRUE(std::filesystem::exists(home_.Path("g.dat")));
  EXPECT_TRUE(slots::UpdateGeoData("mmdb", home_.Path("m.mmdb")));  // nothing for other types
  EXPECT_FALSE(std::filesystem::exists(home_.Path("m.mmdb")));
  slots::SetGeoAutoUpdate(true, 24);
  EXPECT_TRUE(GeoAutoUpdate());
  EXPECT_EQ(GeoUpdateInterval(), 24);
}

}  // namespace
}  // namespace zentra::component::updater
