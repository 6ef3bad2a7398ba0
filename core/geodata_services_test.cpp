// The DNS side's geodata forms, parsed with the real GEOIP and GEOSITE
// matchers: the fallback filter over a country and a site-list policy.

#include "core/geodata_services.h"

#include <gtest/gtest.h>

#include "adapter/install.h"
#include "component/geodata/geodata.h"
#include "component/geodata/router/records_testing.h"
#include "component/mmdb/mmdb.h"
#include "component/mmdb/mmdb_writer_testing.h"
#include "config/parser.h"

namespace core {
namespace {

namespace geodata = zentra::component::geodata;
namespace mmdb = zentra::component::mmdb;
using geodata::router::Domain;
namespace netip = zentra::common::netip;

TEST(GeodataServices, DnsFallbackFilterAndSiteListPolicy) {
  geodata::testing::TempHome home;
  mmdb::ReloadIP();
  mmdb::testing::Writer country("GeoLite2-Country");
  country.Insert("1.0.0.0/8", mmdb::testing::Map{{"country", mmdb::testing::Map{{"iso_code", "CN"}}}});
  country.WriteTo(home.Path("Country.mmdb"));
  home.Write("GeoSite.dat",
             geodata::testing::SiteList({{"cn", {{Domain::RootDomain, "example.cn"}}}}).SerializeAsString());

  // The parse builds the built-in proxies; run alone, nothing else has
  // installed the adapters yet.
  zentra::adapter::Install();
  auto& services = zentra::config::GetServices();
  const auto saved = services;
  InstallGeodata(services);
  auto cfg = zentra::config::Parse(R"(
dns:
  enable: true
  nameserver: [127.0.0.1:5353]
  fallback: [127.0.0.1:5354]
  fallback-filter:
    geoip: true
    geoip-code: CN
  nameserver-policy:
    "geosite:cn": [127.0.0.1:5355]
)");
  services = saved;
  ASSERT_TRUE(cfg) << cfg.error().Text();
  const auto& dns = (*cfg)->DNS;
  ASSERT_EQ(dns.FallbackIPFilter.size(), 1u);
  const auto& filter = *dns.FallbackIPFilter[0];
  EXPECT_EQ(filter.Describe(), "fallback-filter:geoip:cn");
  EXPECT_FALSE(filter.MatchIp(*netip::ParseAddr("192.168.1.1")));  // a private answer
  EXPECT_FALSE(filter.MatchIp(*netip::ParseAddr("1.2.3.4")));      // of the country
  EXPECT_TRUE(filter.MatchIp(*netip::ParseAddr("8.8.8.8")));       // of another
  ASSERT_EQ(dns.NameServerPolicy.size(), 1u);
  ASSERT_TRUE(dns.NameServerPolicy[0].Matcher);
  EXPECT_EQ(dns.NameServerPolicy[0].Matcher->Describe(), "geosite:cn");
  EXPECT_TRUE(dns.NameServerPolicy[0].Matcher->MatchDomain("www.example.cn"));
  EXPECT_FALSE(dns.NameServerPolicy[0].Matcher->MatchDomain("example.com"));
  EXPECT_TRUE(geodata::GeoIpEnable());
  EXPECT_TRUE(geodata::GeoSiteEnable());
  mmdb::ReloadIP();
  geodata::ClearGeoSiteCache();
}

}  // namespace
}  // namespace core
