// The engine's local DNS server through the real engine: a configuration in
// fake-ip mode opens "dns.listen", and with store-fake-ip the fake addresses
// and the pool's cursor outlive the engine.

#include <gtest/gtest.h>

#include <fstream>

#include "core/engine_process_test.h"
#include "dns/dns_testing.h"
#include "testing/wait_until.h"

namespace core::testing {
namespace {

using nlohmann::json;
namespace dnstest = zentra::dns::dnstest;

// Starts an engine on `home` and applies a fake-ip configuration that
// listens on `port` with `upstream` as its nameserver.
void Configure(EngineProcess& engine, const std::string& home, std::uint16_t port, const std::string& upstream) {
  ASSERT_TRUE(engine.Connected());
  ASSERT_EQ(engine.Call("initKorvo", json{{"home-dir", home}, {"version", 14}}.dump()), true);
  const json config{{"profile", {{"store-fake-ip", true}}},
                    {"dns",
                     {{"enable", true},
                      {"listen", "127.0.0.1:" + std::to_string(port)},
                      {"enhanced-mode", "fake-ip"},
                      {"fake-ip-range", "198.18.0.1/16"},
                      {"default-nameserver", json::array({upstream})},
                      {"nameserver", json::array({upstream})}}}};
  std::ofstream(home + "/config.json") << config.dump();
  ASSERT_EQ(engine.Call("setupConfig", R"({"test-url":"","selected-map":{}})"), "");
  ASSERT_TRUE(zentra::testing::WaitUntil([&] { return dnstest::CanConnect(port); }))
      << "the DNS server did not open 127.0.0.1:" << port;
}

TEST(EngineDns, FakeIPServerAndStoreSurviveARestart) {
  ASSERT_TRUE(dnstest::HaveProgram(dnstest::kDnsmasq)) << "dnsmasq is missing (scripts/install-deps.sh)";
  ASSERT_TRUE(dnstest::HaveProgram(dnstest::kKdig)) << "kdig is missing (knot-dnsutils)";
  dnstest::Dnsmasq upstream({"--txt-record=a.test,upstream"});
  ASSERT_TRUE(upstream.Ready());
  const std::string home = TempDir("dns-home");
  const std::uint16_t port = dnstest::FreePort();
  {
    EngineProcess engine;
    Configure(engine, home, port, upstream.Addr());
    EXPECT_EQ(dnstest::Kdig(port, "a.test", "A"), std::vector<std::string>{"198.18.0.4"});
    EXPECT_EQ(dnstest::Kdig(port, "b.test", "A", "+tcp"), std::vector<std::string>{"198.18.0.5"});
    EXPECT_EQ(dnstest::Kdig(port, "a.test", "TXT"), std::vector<std::string>{"\"upstream\""});
    EXPECT_EQ(engine.Call("shutdown"), true);  // saves the cursor, closes the server
    EXPECT_TRUE(dnstest::Kdig(port, "a.test", "A", "+time=1").empty());
  }
  EngineProcess engine;
  Configure(engine, home, port, upstream.Addr());
  EXPECT_EQ(dnstest::Kdig(port, "b.test", "A"), std::vector<std::string>{"198.18.0.5"});
  EXPECT_EQ(dnstest::Kdig(port, "c.test", "A"), std::vector<std::string>{"198.18.0.6"});
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace core::testing
