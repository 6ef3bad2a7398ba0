/*
 * Runs the loader against small files in a temporary home and compares its lists, error texts and
 * log output with what is expected. The standard loader serves as the reference for ordinary
 * files. Other tests rewrite or misarrange the file to reach the whole-file fallback, the error
 * wrapping and the cache.
 */
#include "component/geodata/memconservative/memconservative.h"

#include <gtest/gtest.h>

#include "component/geodata/router/records_testing.h"
#include "component/geodata/standard/standard.h"
#include "common/strings/strings.h"
#include "testing/log_capture.h"

namespace zentra::component::geodata::memconservative {
namespace {

using router::Domain;
using testing::TempHome;

// The code of the last two entries differs in case alone. A look-up of "cn" must give the two
// domains of the earlier one, not the single "second.cn".
const std::vector<testing::SiteEntry> kSites = {
    {"us", {{Domain::Full, "us.test"}}},
    {"CN", {{Domain::RootDomain, "example.cn"}, {Domain::Plain, "baidu"}}},
    {"cn", {{Domain::Full, "second.cn"}}},
};

TEST(MemconservativeLoader, GivesWhatTheStandardLoaderGives) {
  TempHome home;
  home.Write("GeoSite.dat", testing::SiteList(kSites).SerializeAsString());
  home.Write("GeoIP.dat", testing::IPList({{"us", {"8.0.0.0/8"}}, {"cn", {"1.0.0.0/8", "2400::/12"}}})
                              .SerializeAsString());
  auto std_loader = standard::New();
  auto mem_loader = New();
  for (const char* code : {"cn", "CN", "Us"}) {
    auto a = std_loader->LoadSiteByPath("GeoSite.dat", code);
    auto b = mem_loader->LoadSiteByPath("GeoSite.dat", code);
    ASSERT_TRUE(a && b) << code;
    // Stops the test on unequal sizes, so the index below stays within both lists.
    ASSERT_EQ(a->size(), b->size()) << code;
    for (int i = 0; i < a->size(); ++i) EXPECT_EQ(a->Get(i).SerializeAsString(), b->Get(i).SerializeAsString());
  }
  auto a = std_loader->LoadIPByPath("GeoIP.dat", "CN");
  auto b = mem_loader->LoadIPByPath("GeoIP.dat", "CN");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(b->size(), 2);
  // Index 1 is the IPv6 range, which shows that 16-byte addresses come through as well.
  EXPECT_EQ(a->Get(1).SerializeAsString(), b->Get(1).SerializeAsString());
}

TEST(MemconservativeLoader, FallsBackToTheWholeFileOnAnUnexpectedLayout) {
  TempHome home;
  // An entry whose domain field comes before its code: valid protobuf, but
  // not what the scan expects.
  router::GeoSite domains_only, code_only;
  auto* d = domains_only.add_domain();
  d->set_type(Domain::Full);
  d->set_value("late.test");
  code_only.set_country_code("late");
  // A serializer writes fields in its own order, so the two halves are serialized apart and
  // joined. Protobuf merges concatenated messages of one type, so this still parses as one entry
  // with both fields.
  const std::string msg = domains_only.SerializeAsString() + code_only.SerializeAsString();
  // The message is far below 128 bytes, so its size as a single byte is already a complete varint.
  home.Write("GeoSite.dat", std::string("\x0a") + static_cast<char>(msg.size()) + msg);
  // Must exist before the load that logs the warning. The full name is needed because plain
  // "testing" finds the geodata namespace of that name first here.
  zentra::testing::LogCapture log;
  auto got = New()->LoadSiteByPath("GeoSite.dat", "late");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Get(0).value(), "late.test");
  EXPECT_TRUE(log.Has("failed to decode geosite file: GeoSite.dat, fallback to the original ReadFile method"))
      << log.All();
}

TEST(MemconservativeLoader, Failures) {
  TempHome home;
  // An empty file has no layout to object to: the scan ends at once and reports the code as
  // missing, without the fallback.
  home.Write("GeoIP.dat", "");
  auto loader = New();
  auto r = loader->LoadIPByPath("GeoIP.dat", "cn");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to decode geodata file: GeoIP.dat, base error: country code cn not found in GeoIP.dat");
  home.Write("GeoSite.dat", testing::SiteList(kSites).SerializeAsString());
  auto s = loader->LoadSiteByPath("GeoSite.dat", "jp");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "failed to decode geodata file: GeoSite.dat, base error: list jp not found in GeoSite.dat");
  EXPECT_EQ(loader->LoadIPByBytes("", "cn").error().Text(), "memConservative do not support LoadIPByBytes");
  EXPECT_EQ(loader->LoadSiteByBytes("", "cn").error().Text(), "memConservative do not support LoadSiteByBytes");
  // A file that does not open fails with the open error inside the loader's own message, rather
  // than as a missing code.
  auto missing = loader->LoadSiteByPath("none.dat", "cn");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with(
      "failed to decode geodata file: none.dat, base error: failed to open file: " + home.Path("none.dat")))
      << missing.error().Text();
}

// Works on the cache directly, so that the stored key can be checked too.
TEST(MemconservativeLoader, CachesPerLoaderObject) {
  TempHome home;
  home.Write("GeoSite.dat", testing::SiteList(kSites).SerializeAsString());
  GeoSiteCache cache;
  ASSERT_TRUE(cache.Unmarshal("GeoSite.dat", "CN"));
  home.Write("GeoSite.dat", "");  // a second look-up does not read the file
  auto again = cache.Unmarshal("GeoSite.dat", "cn");
  ASSERT_TRUE(again);
  // Two domains can come from the stored "CN" entry alone, since the file is empty by now.
  EXPECT_EQ((*again)->domain_size(), 2);
  // The expected key lower-cases the path as well, because the file name and possibly the random
  // directory name contain capitals.
  EXPECT_TRUE(cache.Has(common::strings::Lower(home.Path("GeoSite.dat")) + ":cn"));
}

}  // namespace
}  // namespace zentra::component::geodata::memconservative
