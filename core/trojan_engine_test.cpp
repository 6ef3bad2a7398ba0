// The engine's trojan inbound against trojan 1.16 in client mode: SOCKS5 UDP
// datagrams of one association, addressed by IP and by name, each reach
// dnsmasq and each answer comes back.

#include <gtest/gtest.h>

#include <fstream>

#include "core/engine_process_test.h"
#include "testing/peer.h"
#include "testing/shell.h"

namespace core::testing {
namespace {

using nlohmann::json;

TEST(EngineTrojan, UdpFramesByNameAndByIpShareOneAssociation) {
  ASSERT_EQ(std::system("command -v trojan >/dev/null 2>&1 && command -v dnsmasq >/dev/null 2>&1"), 0)
      << "trojan and dnsmasq are installed by scripts/install-deps.sh";
  int dns = 0;
  const auto dnsmasq = DnsmasqFor(dns, "probe.test", "10.9.8.7");
  ASSERT_TRUE(dnsmasq->Ready());

  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home);
  zentra::testing::Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                         "/CN=localhost -keyout " + home + "/tj.key -out " + home + "/tj.crt 2>/dev/null");
  json config{{"mode", "rule"},
              {"log-level", "debug"},
              {"listeners",
               {{{"name", "tj-in"},
                 {"type", "trojan"},
                 {"listen", "127.0.0.1"},
                 {"port", FreeTcpUdpPort()},
                 {"certificate", home + "/tj.crt"},
                 {"private-key", home + "/tj.key"},
                 {"users", {{{"username", "u"}, {"password", "tj-pass"}}}}}}},
              {"rule", {"MATCH,DIRECT"}}};
  const int mixed = StartConfigured(engine, config);
  ASSERT_NE(mixed, 0) << engine.Stdout();
  const int port = config["listeners"][0]["port"];

  zentra::testing::TempDir dir;
  int socks = 0;
  const auto client = zentra::testing::PeerOnFreePort(socks, [&](int at) {
    const std::string cfg = json{{"run_type", "client"},
                                 {"local_addr", "127.0.0.1"},
                                 {"local_port", at},
                                 {"remote_addr", "127.0.0.1"},
                                 {"remote_port", port},
                                 {"password", {"tj-pass"}},
                                 {"log_level", 5},
                                 {"ssl", {{"verify", false}, {"verify_hostname", false}, {"sni", "localhost"}}}}
                                .dump();
    return std::vector<std::string>{"trojan", "-c", dir.Write("client.json", cfg)};
  });
  ASSERT_TRUE(client->Ready());
  const std::string d = std::to_string(dns);
  EXPECT_EQ(zentra::testing::Shell("python3 " ZENTRA_SOCKS_UDP_SCRIPT " " + std::to_string(socks) + " " + d +
                                   " localhost:" + d + " " + d),
            "10.9.8.7\n10.9.8.7\n10.9.8.7\n")
      << engine.Stdout();
  const std::string log = engine.Stdout();
  EXPECT_EQ(log.find("parse addr error"), std::string::npos) << log;
}

}  // namespace
}  // namespace core::testing
