/*
 * Checks the loader with a stored fixture and with lists serialized in the tests, both by path and
 * by bytes. The path tests set up a `TempHome` first, since file names are resolved against the
 * home directory.
 */
#include "component/geodata/standard/standard.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "component/geodata/memconservative/memconservative.h"
#include "component/geodata/router/records_testing.h"

namespace zentra::component::geodata::standard {
namespace {

using router::Domain;
using testing::TempHome;

std::string Slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StandardLoader, ReadsAFileThatProtocEncoded) {
  TempHome home;
  home.Write("GeoSite.dat", Slurp(GEODATA_FIXTURE));
  // Both loaders must give the same answers for the same file, so the checks run once for each
  // factory.
  for (auto make : {&standard::New, &memconservative::New}) {
    auto loader = make();
    auto cn = loader->LoadSiteByPath("GeoSite.dat", "cn");
    ASSERT_TRUE(cn) << cn.error().Text();
    ASSERT_EQ(cn->size(), 3);
    EXPECT_EQ(cn->Get(0).type(), Domain::RootDomain);
    EXPECT_EQ(cn->Get(0).value(), "example.cn");
    EXPECT_EQ(cn->Get(1).attribute(0).key(), "ads");
    auto t = loader->LoadSiteByPath("GeoSite.dat", "TEST");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Get(0).value(), "^t[0-9]+\\.test$");
  }
}

TEST(StandardLoader, FindsByCodeIgnoringCaseAndTakesTheFirst) {
  auto bytes = testing::IPList({{"Cn", {"1.0.0.0/8"}}, {"cn", {"2.0.0.0/8"}}}).SerializeAsString();
  auto loader = New();
  auto got = loader->LoadIPByBytes(bytes, "CN");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1);
  // The explicit length 4 keeps the zero bytes, at which a plain C string would end after one
  // byte.
  EXPECT_EQ(got->Get(0).ip(), std::string("\x01\x00\x00\x00", 4));
}

TEST(StandardLoader, Failures) {
  TempHome home;
  auto loader = New();
  auto r = loader->LoadIPByBytes("", "cn");  // an empty list
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "country cn not found");
  auto s = loader->LoadSiteByBytes(testing::SiteList({{"us", {}}}).SerializeAsString(), "cn");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "list cn not found");
  // 0x0a announces a length-delimited field 1, and 0xff begins a varint length that is cut off, so
  // parsing fails.
  EXPECT_FALSE(loader->LoadSiteByBytes("\x0a\xff", "cn"));  // not a list
  auto missing = loader->LoadIPByPath("GeoIP.dat", "cn");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("failed to open file: GeoIP.dat, base error: ")) << missing.error().Text();
}

}  // namespace
}  // namespace zentra::component::geodata::standard
