/*
 * Runs the country and ASN readers on small databases that the tests write themselves. Each test
 * puts files in a private home directory, gets a reader through IPInstance or ASNInstance and
 * compares its answers. As the readers sit in process-wide slots, a rewritten file is seen only
 * after a reload, unless the last attempt to open it failed.
 */
#include "component/mmdb/mmdb.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "component/mmdb/mmdb_writer_testing.h"
#include "constant/path.h"
#include "testing/log_capture.h"
#include "testing/shell.h"

namespace zentra::component::mmdb {
namespace {

using testing::Array;
using testing::Map;
using testing::Value;
using testing::Writer;
using Asn = std::pair<std::string, std::string>;
namespace netip = common::netip;

// Points the path service at a fresh directory, so Country.mmdb and ASN.mmdb written there are the
// files the instances open. The slots are emptied before and after each test so that no reader
// leaks from one into the next.
class Mmdb : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mmdb-XXXXXX").string();
    // mkdtemp replaces the X characters in place and therefore needs a writable buffer.
    dir_ = ::mkdtemp(tmpl.data());
    old_home_ = constant::GetPath().HomeDir();
    constant::GetPath().SetHomeDir(dir_);
    ReloadIP();
    ReloadASN();
  }
  void TearDown() override {
    ReloadIP();
    ReloadASN();
    constant::GetPath().SetHomeDir(old_home_);
    std::filesystem::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_, old_home_;
};

std::vector<std::string> Codes(const IPReader& r, const char* ip) {
  // Named rather than passed directly, because Bytes gives a view that must not outlive the
  // address. The text has to parse, as the result is dereferenced unchecked.
  auto a = *netip::ParseAddr(ip);
  return r.LookupCode(Bytes(a));
}

Writer Country(const std::string& type) {
  Writer w(type);
  w.Insert("1.2.3.0/24", Map{{"country", Map{{"iso_code", "CN"}}}});
  w.Insert("2001:db8::/32", Map{{"country", Map{{"iso_code", "JP"}}}});
  // A record without a country, so that a found entry lacking a code is tested apart from an
  // address with no entry, such as 9.9.9.9.
  w.Insert("5.0.0.0/8", Map{{"city", "nowhere"}});
  return w;
}

TEST_F(Mmdb, TheWriterMakesFilesTheLookupToolReads) {
  Country("GeoLite2-Country").WriteTo(Path("Country.mmdb"));
  // Reads the file with the separate mmdblookup tool, which must be installed, so a mistake shared
  // by this writer and reader would still show.
  auto r = zentra::testing::RunShell("mmdblookup --file " + Path("Country.mmdb") +
                                     " --ip 1.2.3.4 country iso_code 2>&1");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("\"CN\""), std::string::npos) << r.output;
  r = zentra::testing::RunShell("mmdblookup --file " + Path("Country.mmdb") + " --ip 2001:db8::5 2>&1");
  EXPECT_NE(r.output.find("\"JP\""), std::string::npos) << r.output;
}

TEST_F(Mmdb, CountryLayouts) {
  // Any other type is the MaxMind layout, answered in lower case.
  Country("some-other-type").WriteTo(Path("Country.mmdb"));
  auto ip = IPInstance();
  ASSERT_TRUE(ip) << ip.error().Text();
  EXPECT_EQ((*ip)->Kind(), Layout::MaxMind);
  EXPECT_EQ(Codes(**ip, "1.2.3.4"), std::vector<std::string>{"cn"});
  EXPECT_EQ(Codes(**ip, "2001:db8::1"), std::vector<std::string>{"jp"});
  EXPECT_TRUE(Codes(**ip, "5.6.7.8").empty());
  EXPECT_TRUE(Codes(**ip, "9.9.9.9").empty());

  Writer sing("sing-geoip");
  // Mixed case shows that this layout keeps the stored spelling, where the MaxMind layout would
  // answer "cn".
  sing.Insert("1.2.3.0/24", "Cn");
  // This rewrites the file that the earlier reader has mapped, so `ip` must not be queried again
  // until it is replaced below.
  sing.WriteTo(Path("Country.mmdb"));
  ReloadIP();
  ip = IPInstance();
  ASSERT_TRUE(ip);
  EXPECT_EQ((*ip)->Kind(), Layout::SingGeoIP);
  EXPECT_EQ(Codes(**ip, "1.2.3.4"), std::vector<std::string>{"Cn"});

  Writer own("Zentra-geoip0");
  own.Insert("1.2.3.0/24", Array{"cn", Value(std::uint32_t{7}), "HK"});
  own.Insert("6.0.0.0/8", "us");
  // A record that is neither a text nor an array gives no codes.
  own.Insert("7.0.0.0/8", Value(std::uint32_t{3}));
  own.WriteTo(Path("Country.mmdb"));
  ReloadIP();
  ip = IPInstance();
  ASSERT_TRUE(ip);
  EXPECT_EQ((*ip)->Kind(), Layout::ZentraGeoIP0);
  EXPECT_EQ(Codes(**ip, "1.2.3.4"), (std::vector<std::string>{"cn", "HK"}));
  EXPECT_EQ(Codes(**ip, "6.1.1.1"), std::vector<std::string>{"us"});
  EXPECT_TRUE(Codes(**ip, "7.1.1.1").empty());
}

TEST_F(Mmdb, AsnTypes) {
  Writer geolite("GeoLite2-ASN");
  geolite.Insert("8.8.8.0/24", Map{{"autonomous_system_number", Value(std::uint32_t{64500})},
                                   {"autonomous_system_organization", "Example Net"}});
  geolite.WriteTo(Path("ASN.mmdb"));
  auto asn = ASNInstance();
  ASSERT_TRUE(asn);
  auto a8 = *netip::ParseAddr("8.8.8.8");
  auto a9 = *netip::ParseAddr("9.9.9.9");
  EXPECT_EQ((*asn)->LookupASN(Bytes(a8)), Asn("64500", "Example Net"));
  // No record still yields the number 0 as text, unlike the ipinfo format below, whose number is
  // empty.
  EXPECT_EQ((*asn)->LookupASN(Bytes(a9)), Asn("0", ""));

  Writer info("ipinfo generic_asn_free.mmdb");
  // The prefix is cut off, so "AS64500" gives the same number text as the integer 64500 did above.
  info.Insert("8.8.8.0/24", Map{{"asn", "AS64500"}, {"name", "Example"}});
  info.WriteTo(Path("ASN.mmdb"));
  ReloadASN();
  asn = ASNInstance();
  ASSERT_TRUE(asn);
  EXPECT_EQ((*asn)->LookupASN(Bytes(a8)), Asn("64500", "Example"));
  EXPECT_EQ((*asn)->LookupASN(Bytes(a9)).first, "");

  // No networks are needed: the type is checked before the address is looked up, and the warning
  // is logged on both calls.
  Writer("unknown-asn").WriteTo(Path("ASN.mmdb"));
  ReloadASN();
  asn = ASNInstance();
  ASSERT_TRUE(asn);
  zentra::testing::LogCapture log;
  EXPECT_EQ((*asn)->LookupASN(Bytes(a8)), Asn());
  EXPECT_EQ((*asn)->LookupASN(Bytes(a8)), Asn());
  EXPECT_EQ(log.Count("Unsupported ASN type: unknown-asn"), 2) << log.All();
}

TEST_F(Mmdb, ADamagedDatabaseIsAnErrorAndIsTriedAgain) {
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // file is opened.
  std::ofstream(Path("Country.mmdb")) << "not a database";
  zentra::testing::LogCapture log;
  auto ip = IPInstance();
  ASSERT_FALSE(ip);
  EXPECT_TRUE(log.Has("Can't load MMDB: ")) << log.All();
  EXPECT_FALSE(Verify(Path("Country.mmdb")));
  Country("GeoLite2-Country").WriteTo(Path("Country.mmdb"));
  EXPECT_TRUE(Verify(Path("Country.mmdb")));
  ip = IPInstance();  // no reload needed: the failure was not kept
  ASSERT_TRUE(ip);
  EXPECT_EQ(Codes(**ip, "1.2.3.4"), std::vector<std::string>{"cn"});
}

TEST_F(Mmdb, ReaderStaysOpenUntilReloaded) {
  Country("GeoLite2-Country").WriteTo(Path("Country.mmdb"));
  auto first = IPInstance();
  ASSERT_TRUE(first);
  // On POSIX systems a removed file's contents last as long as something maps them, so the slot
  // can go on answering.
  std::filesystem::remove(Path("Country.mmdb"));
  auto second = IPInstance();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(Codes(**second, "1.2.3.4"), std::vector<std::string>{"cn"});  // still mapped
  ReloadIP();
  // With the slot empty the path is opened again, and now there is no file. `first` still owns the
  // old reader, which keeps its mapping alive.
  EXPECT_FALSE(IPInstance());
  EXPECT_EQ(Codes(**first, "1.2.3.4"), std::vector<std::string>{"cn"});  // its holder keeps it
}

}  // namespace
}  // namespace zentra::component::mmdb
