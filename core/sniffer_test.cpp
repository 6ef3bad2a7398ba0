// Sniffing end to end: real clients (curl, openssl s_client) through the
// mixed port to an IP literal; the sniffed host picks the DOMAIN rule and
// shows in the connection record.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "core/engine_process_test.h"
#include "testing/peer.h"
#include "testing/shell.h"
#include "testing/wait_until.h"

namespace core::testing {
namespace {

using nlohmann::json;

int StartWith(EngineProcess& engine, json config) {
  config["mode"] = "rule";
  return StartMixed(engine, std::move(config));
}

// The ids of the connections the engine lists now.
std::set<std::string> ListedIds(EngineProcess& engine) {
  std::set<std::string> ids;
  auto reply = engine.Call("getConnections");
  if (!reply.is_string() || reply.get<std::string>().empty()) return ids;
  // Named: a range over a member of the temporary parse result would dangle.
  auto listed = json::parse(reply.get<std::string>());
  for (const auto& c : listed["connections"]) ids.insert(c["id"].get<std::string>());
  return ids;
}

// The first live connection to `port` that is not one of `earlier`, waiting
// up to 30 s. (An earlier request's connection may still be listed while its
// close goes through the relay.)
json LiveConnection(EngineProcess& engine, int port, const std::set<std::string>& earlier) {
  json found;
  (void)zentra::testing::WaitUntil(
      [&] {
        auto reply = engine.Call("getConnections");
        if (!reply.is_string() || reply.get<std::string>().empty()) return false;
        auto listed = json::parse(reply.get<std::string>());
        for (const auto& c : listed["connections"])
          if (c["metadata"]["destinationPort"] == std::to_string(port) &&
              !earlier.contains(c["id"].get<std::string>())) {
            found = c;
            return true;
          }
        return false;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(20));
  return found;
}

// curl's download of the web server's held-open "/slow" page with `host` as
// its Host header, and the connection record listed while it runs.
struct Download {
  json record;
  std::pair<int, std::string> result;
};
Download SlowDownload(EngineProcess& engine, WebServer& web, const std::string& proxy, const std::string& host) {
  Download d;
  const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/slow";
  const auto earlier = ListedIds(engine);
  std::thread curl([&] { d.result = Curl(proxy + "-H 'Host: " + host + "' " + url); });
  d.record = LiveConnection(engine, web.port(), earlier);
  web.Release();
  curl.join();
  return d;
}

void RequireTools() {
  ASSERT_EQ(std::system("command -v curl >/dev/null 2>&1 && command -v openssl >/dev/null 2>&1"), 0)
      << "curl and openssl are installed by scripts/install-deps.sh";
}

TEST(EngineSniffer, HttpHostPicksTheDomainRule) {
  RequireTools();
  // The held download goes to a server of its own: a record of an earlier
  // request to `web` may still be listed, and be listed late, while its
  // close goes through.
  WebServer web, slow;
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  // Sniffed names resolve from the hosts table, never through a name server.
  const int mixed = StartWith(
      engine, json{{"sniffer",
                    {{"enable", true},
                     {"parse-pure-ip", true},
                     {"skip-domain", {"skipped.test"}},
                     {"sniff", {{"HTTP", {{"ports", {std::to_string(web.port()), std::to_string(slow.port())}}}}}}}},
                   {"hosts", {{"live.test", "127.0.0.1"}}},
                   {"rule", {"DOMAIN,live.test,DIRECT", "DOMAIN,blocked.test,REJECT", "DOMAIN,skipped.test,REJECT",
                             "MATCH,DIRECT"}}});
  ASSERT_NE(mixed, 0);
  const std::string proxy = "--socks5 127.0.0.1:" + std::to_string(mixed) + " ";
  const std::string target = "http://127.0.0.1:" + std::to_string(web.port());
  EXPECT_NE(engine.Stdout().find("Sniffer is loaded and working"), std::string::npos) << engine.Stdout();

  EXPECT_EQ(Curl(proxy + target + "/"), std::make_pair(0, std::string("ok")));
  EXPECT_NE(Curl(proxy + "-H 'Host: blocked.test' " + target + "/").first, 0) << "the REJECT rule should match";
  // skip-domain: the sniffed name is dropped, so its REJECT rule never sees it.
  EXPECT_EQ(Curl(proxy + "-H 'Host: skipped.test' " + target + "/"), std::make_pair(0, std::string("ok")));

  auto [c, download] = SlowDownload(engine, slow, proxy, "Live.Test");
  ASSERT_TRUE(c.is_object()) << "no connection of the /slow download listed within 30 s" << engine.Stdout();
  EXPECT_EQ(c["metadata"]["sniffHost"], "live.test") << c.dump();
  EXPECT_EQ(c["metadata"]["host"], "live.test") << "override-destination is on by default: " << c.dump();
  EXPECT_EQ(c["rule"], "Domain") << c.dump();
  EXPECT_EQ(c["rulePayload"], "live.test") << c.dump();
  EXPECT_EQ(download.first, 0);
  EXPECT_EQ(download.second.size(), 100000u);
}

TEST(EngineSniffer, WithoutOverrideTheAddressIsDialled) {
  RequireTools();
  WebServer web;
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const int mixed = StartWith(
      engine,
      json{{"sniffer",
            {{"enable", true},
             {"parse-pure-ip", true},
             {"sniff",
              {{"HTTP", {{"ports", {std::to_string(web.port())}}, {"override-destination", false}}}}}}},
           {"rule", {"DOMAIN,kept.test,DIRECT", "MATCH,REJECT"}}});
  ASSERT_NE(mixed, 0);
  const std::string proxy = "--socks5 127.0.0.1:" + std::to_string(mixed) + " ";

  auto [c, download] = SlowDownload(engine, web, proxy, "kept.test");
  ASSERT_TRUE(c.is_object()) << "no connection of the /slow download listed within 30 s" << engine.Stdout();
  EXPECT_EQ(c["metadata"]["sniffHost"], "kept.test") << c.dump();
  EXPECT_EQ(c["metadata"]["host"], "") << c.dump();
  EXPECT_EQ(c["metadata"]["destinationIP"], "127.0.0.1") << c.dump();
  // Domain rules look at the sniffed host; the dial goes to the address.
  EXPECT_EQ(c["rule"], "Domain") << c.dump();
  EXPECT_EQ(c["rulePayload"], "kept.test") << c.dump();
  EXPECT_EQ(download.first, 0);
  EXPECT_EQ(download.second.size(), 100000u);
}

TEST(EngineSniffer, TlsServerNameOfOpensslClient) {
  RequireTools();
  zentra::testing::TempDir dir;
  const std::string key = dir.path + "/key.pem", cert = dir.path + "/cert.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                         "-subj /CN=tls.test -keyout " + key + " -out " + cert + " >/dev/null 2>&1")
                            .c_str()),
            0);
  int tls_port = 0;
  const auto server = zentra::testing::PeerOnFreePort(tls_port, [&](int at) {
    return std::vector<std::string>{"openssl", "s_server", "-quiet", "-accept", std::to_string(at), "-cert", cert,
                                    "-key", key};
  });
  ASSERT_TRUE(server->Ready()) << "openssl s_server did not start";

  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const int mixed = StartWith(
      engine, json{{"sniffer",
                    {{"enable", true},
                     {"parse-pure-ip", true},
                     {"sniff", {{"TLS", {{"ports", {std::to_string(tls_port)}}}}}}}},
                   {"hosts", {{"tls.test", "127.0.0.1"}}},
                   {"rule", {"DOMAIN,tls.test,DIRECT", "MATCH,REJECT"}}});
  ASSERT_NE(mixed, 0);
  // Anything but the sniffed server name ends in REJECT: a finished handshake
  // shows that the DOMAIN rule saw it.
  const auto client = zentra::testing::RunShell("echo | timeout 10 openssl s_client -connect 127.0.0.1:" +
                                                std::to_string(tls_port) + " -servername tls.test -proxy 127.0.0.1:" +
                                                std::to_string(mixed) + " 2>&1");
  EXPECT_NE(client.output.find("CN = tls.test"), std::string::npos) << client.output;
  EXPECT_NE(engine.Stdout().find("--> tls.test:" + std::to_string(tls_port) + " match Domain(tls.test) using DIRECT"),
            std::string::npos)
      << engine.Stdout();
  // Without a server name the same client is refused.
  const auto bare = zentra::testing::RunShell("echo | timeout 10 openssl s_client -noservername -connect 127.0.0.1:" +
                                              std::to_string(tls_port) + " -proxy 127.0.0.1:" +
                                              std::to_string(mixed) + " 2>&1");
  EXPECT_EQ(bare.output.find("CN = tls.test"), std::string::npos) << bare.output;
}

}  // namespace
}  // namespace core::testing
