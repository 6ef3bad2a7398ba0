// The geodata side through the engine program: rules over a country
// database and a downloaded site list, the country-code request, and the
// app's geodata action writing a fresh file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "component/geodata/router/records_testing.h"
#include "component/http/web_server_testing.h"
#include "component/mmdb/mmdb_writer_testing.h"
#include "core/engine_process_test.h"

namespace core::testing {
namespace {

using nlohmann::json;
namespace geodata = zentra::component::geodata;
namespace mmdb = zentra::component::mmdb;
using geodata::router::Domain;

using geodata::testing::Hex;

TEST(GeodataHandlers, RulesCountryCodesAndUpdates) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  zentra::component::http::testing::WebServer files;
  ASSERT_TRUE(files.Ready()) << "python3 web server did not start";
  WebServer web;
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home);

  mmdb::testing::Writer country("GeoLite2-Country");
  country.Insert("127.0.0.0/8", mmdb::testing::Map{{"country", mmdb::testing::Map{{"iso_code", "CN"}}}});
  country.WriteTo(home + "/Country.mmdb");
  const auto sites = geodata::testing::SiteList({{"cn", {{Domain::Full, "localhost"}}}}).SerializeAsString();
  const auto sites2 =
      geodata::testing::SiteList({{"cn", {{Domain::Full, "localhost"}, {Domain::Full, "x.test"}}}}).SerializeAsString();

  json config{{"mode", "rule"},
              {"geox-url",
               {{"geosite", files.Url("/hex/s/" + Hex(sites))},
                {"geoip", files.Url("/status/404")},
                {"mmdb", files.Url("/hex/m/" + Hex(country.Bytes()))},
                {"asn", files.Url("/status/404")}}},
              {"rule",  // the JSON key of the rule list
               {"GEOSITE,cn,DIRECT", "GEOIP,jp,REJECT,no-resolve", "GEOIP,cn,DIRECT,no-resolve", "MATCH,REJECT"}}};
  // The site list is missing: it is downloaded while the rules are built.
  const int mixed = StartConfigured(engine, config, {.before_start = [&](int) {
    EXPECT_TRUE(std::filesystem::exists(home + "/GeoSite.dat")) << engine.Stdout();
  }});
  ASSERT_NE(mixed, 0) << engine.Stdout();

  const std::string proxy = "-x http://127.0.0.1:" + std::to_string(mixed) + " ";
  const std::string port = std::to_string(web.port());
  EXPECT_EQ(Curl(proxy + "http://localhost:" + port + "/"), std::make_pair(0, std::string("ok")));  // GEOSITE
  EXPECT_EQ(Curl(proxy + "http://127.0.0.1:" + port + "/"), std::make_pair(0, std::string("ok")));  // GEOIP,cn

  EXPECT_EQ(engine.Call("getCountryCode", "127.0.0.1"), "cn");
  EXPECT_EQ(engine.Call("getCountryCode", "not an address"), "");
  EXPECT_EQ(engine.Call("getCountryCode", "8.8.8.8"), "");

  // The app's action writes a fresh copy; a refused download changes nothing.
  config["geox-url"]["geosite"] = files.Url("/hex/n/" + Hex(sites2));
  std::ofstream(home + "/config.json") << config.dump();
  ASSERT_EQ(engine.Call("setupConfig", "{}"), "");
  EXPECT_EQ(engine.Call("updateGeoData", R"({"geo-type":"GEOSITE","geo-name":"GeoSite.dat"})"), "");
  std::ifstream in(home + "/GeoSite.dat", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), sites2);
  auto refused = engine.Call("updateGeoData", R"({"geo-type":"GEOIP","geo-name":"GeoIP.dat"})");
  ASSERT_TRUE(refused.is_string());
  EXPECT_TRUE(refused.get<std::string>().starts_with("can't download GeoIP database file: ")) << refused;
  EXPECT_FALSE(std::filesystem::exists(home + "/GeoIP.dat"));
  auto outside = engine.Call("updateGeoData", R"({"geo-type":"MMDB","geo-name":"../outside.mmdb"})");
  EXPECT_NE(outside, "");
  EXPECT_FALSE(std::filesystem::exists(engine.dir() + "/outside.mmdb"));
  EXPECT_EQ(engine.Call("updateGeoData", R"({"geo-type":"MMDB","geo-name":"Country.mmdb"})"), "");
  EXPECT_EQ(engine.Call("getCountryCode", "127.0.0.2"), "cn");
}

// A geo-type the action does not know is refused by name; nothing is
// downloaded or written, whatever the geodata addresses say.
TEST(GeodataHandlers, AnUnknownGeoTypeIsRefusedByName) {
  zentra::component::http::testing::WebServer files;
  ASSERT_TRUE(files.Ready()) << "python3 web server did not start";
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home);
  const auto sites = geodata::testing::SiteList({{"cn", {{Domain::Full, "localhost"}}}}).SerializeAsString();
  const std::string url = files.Url("/hex/s/" + Hex(sites));
  std::ofstream(home + "/config.json")
      << json{{"mode", "rule"},
              {"geox-url", {{"geosite", url}, {"geoip", url}, {"mmdb", url}, {"asn", url}}},
              {"rule", {"MATCH,DIRECT"}}}
             .dump();
  ASSERT_EQ(engine.Call("initKorvo", json{{"home-dir", home}, {"version", 14}}.dump()), true);
  ASSERT_EQ(engine.Call("setupConfig", "{}"), "");
  for (const std::string type : {"NOPE", "geosite", ""}) {
    const auto reply = engine.Call("updateGeoData", json{{"geo-type", type}, {"geo-name", "x.dat"}}.dump());
    EXPECT_EQ(reply, "unknown geo-type: " + type);
    EXPECT_FALSE(std::filesystem::exists(home + "/x.dat")) << type;
  }
  // A known kind still writes.
  EXPECT_EQ(engine.Call("updateGeoData", R"({"geo-type":"GEOSITE","geo-name":"x.dat"})"), "");
  EXPECT_TRUE(std::filesystem::exists(home + "/x.dat"));
}

TEST(GeodataHandlers, AFailedDownloadSaysWhere) {
  // The site list is missing and its address has no listener: the error names
  // the address and the refused connection behind it, also when the download
  // goes through the tunnel of a configuration already in force.
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home);
  const std::string base = "http://127.0.0.1:" + std::to_string(FreePort());
  json config{{"mode", "rule"},
              {"geox-url", {{"geosite", base + "/geosite.dat"}}},
              {"rule", {"GEOSITE,cn,DIRECT", "MATCH,DIRECT"}}};
  std::ofstream(home + "/config.json") << json{{"mode", "rule"}, {"rule", {"MATCH,DIRECT"}}}.dump();
  ASSERT_EQ(engine.Call("initKorvo", json{{"home-dir", home}, {"version", 14}}.dump()), true);
  ASSERT_EQ(engine.Call("setupConfig", "{}"), "");
  std::ofstream(home + "/config.json") << config.dump();
  const auto err = engine.Call("setupConfig", "{}");
  ASSERT_TRUE(err.is_string()) << err;
  const auto text = err.get<std::string>();
  EXPECT_NE(text.find("can't download GeoSite.dat: Get \"" + base + "\": "), std::string::npos) << text;
  EXPECT_NE(text.find("connection refused"), std::string::npos) << text;
  EXPECT_EQ(text.find("closed pipe"), std::string::npos) << text;
  // Asked again, the engine tries again and refuses again.
  EXPECT_EQ(engine.Call("setupConfig", "{}"), err);
  // So too with a file that does not load in the download's place.
  std::ofstream(home + "/GEOSITE.dat") << "geo";
  const auto invalid = engine.Call("setupConfig", "{}");
  EXPECT_NE(invalid, "");
  EXPECT_EQ(engine.Call("setupConfig", "{}"), invalid);
}

// The app's geodata action writing the GeoIP list at its standard path: the
// rules go on answering from the list they loaded, also after the
// configuration is set up again.
TEST(GeodataHandlers, GeoIPWrittenInPlaceKeepsTheLoadedList) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  zentra::component::http::testing::WebServer files;
  ASSERT_TRUE(files.Ready()) << "python3 web server did not start";
  WebServer web;
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home);
  const auto old_list = geodata::testing::IPList({{"cn", {"10.0.0.0/8"}}}).SerializeAsString();
  const auto new_list = geodata::testing::IPList({{"cn", {"10.0.0.0/8", "127.0.0.0/8"}}}).SerializeAsString();
  std::ofstream(home + "/GeoIP.dat", std::ios::binary) << old_list;
  json config{{"mode", "rule"},
              {"geodata-mode", true},
              {"geox-url", {{"geoip", files.Url("/hex/g/" + Hex(new_list))}}},
              // The engine's own download goes by the rules too.
              {"rule", {"DST-PORT," + std::to_string(files.Port()) + ",DIRECT", "GEOIP,cn,DIRECT,no-resolve",
                        "MATCH,REJECT"}}};
  const int mixed = StartConfigured(engine, config);
  ASSERT_NE(mixed, 0) << engine.Stdout();
  const std::string get = "-x http://127.0.0.1:" + std::to_string(mixed) + " http://127.0.0.1:" +
                          std::to_string(web.port()) + "/";
  ASSERT_NE(Curl(get).second, "ok");  // 127.0.0.1 is not in the loaded list

  EXPECT_EQ(engine.Call("updateGeoData", R"({"geo-type":"GEOIP","geo-name":"GeoIP.dat"})"), "");
  std::ifstream in(home + "/GeoIP.dat", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), new_list);
  EXPECT_NE(Curl(get).second, "ok");
  ASSERT_EQ(engine.Call("setupConfig", "{}"), "");
  EXPECT_NE(Curl(get).second, "ok");
}

}  // namespace
}  // namespace core::testing
