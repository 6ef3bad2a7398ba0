// Two engines over Hysteria2: curl → engine B's mixed port → a hysteria2
// node → engine A's hysteria2 inbound → a local web server, plain and with
// Salamander; DNS through the node's UDP sessions; a wrong password fails.

#include <gtest/gtest.h>

#include <fstream>

#include "core/engine_transfer_test.h"
#include "testing/peer.h"

namespace core::testing {
namespace {

using nlohmann::json;

TEST(EngineHysteria2, TwoEnginesCarryEightMebibytesBothWaysAndDns) {
  // A missing curl or python3 skips the test, while a missing dnsmasq below fails it. The `&&`
  // makes the shell's status nonzero when either program is absent.
  if (std::system("command -v curl >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "curl or python3 is not installed";
  ASSERT_EQ(access("/usr/sbin/dnsmasq", X_OK), 0) << "install the Debian package dnsmasq-base";
  BigFileServer files;
  ASSERT_TRUE(files.Ready());
  const std::string& big = files.big;
  const int files_port = files.port;
  WebServer web;
  int dns_port = FreePort();
  const auto dns = SsTestDnsmasq(dns_port);
  ASSERT_TRUE(dns->Ready());

  // Hysteria2 runs on QUIC, so what has to be free here is the UDP port. These are only
  // candidates; the nodes below must use the ports read back after the start.
  const int picked_plain = FreeTcpUdpPort(), picked_obfs = FreeTcpUdpPort();
  const json users = {{"alice", "alice-pass"}, {"bob", "bob-pass"}};
  const json listeners = json::array(
      {json{{"name", "hy2-plain"}, {"type", "hysteria2"}, {"listen", "127.0.0.1"}, {"port", picked_plain},
            {"users", users}, {"up", "1 Gbps"}, {"down", "1 Gbps"}, {"proxy", "DIRECT"}},
       json{{"name", "hy2-obfs"}, {"type", "hysteria2"}, {"listen", "127.0.0.1"}, {"port", picked_obfs},
            {"users", users}, {"obfs", "salamander"}, {"obfs-password", "salt-pass"}, {"proxy", "DIRECT"}}});
  EngineProcess server;
  ASSERT_TRUE(server.Connected());
  json server_config{{"mode", "rule"}, {"rules", {"MATCH,DIRECT"}}, {"listeners", listeners}};
  // This has to come before the ports are read: the nodes are built from what `server_config`
  // holds after the start.
  ASSERT_NE(StartConfigured(server, server_config), 0) << server.Stdout();
  // The ports the listeners run on (one taken meanwhile moved).
  const int plain_port = server_config["listeners"][0]["port"], obfs_port = server_config["listeners"][1]["port"];

  // Each client gets all three nodes, and its rules alone decide which one is used. "wrong"
  // differs from "plain" in its password and its missing rates, and it points at the same
  // listener.
  const json proxies = json::array(
      {json{{"name", "plain"}, {"type", "hysteria2"}, {"server", "127.0.0.1"}, {"port", plain_port},
            {"password", "bob-pass"}, {"skip-cert-verify", true}, {"up", "800 Mbps"}, {"down", "800 Mbps"}},
       json{{"name", "obfs"}, {"type", "hysteria2"}, {"server", "127.0.0.1"}, {"port", obfs_port},
            {"password", "alice-pass"}, {"skip-cert-verify", true}, {"obfs", "salamander"},
            {"obfs-password", "salt-pass"}},
       json{{"name", "wrong"}, {"type", "hysteria2"}, {"server", "127.0.0.1"}, {"port", plain_port},
            {"password", "nope"}, {"skip-cert-verify", true}}});
  for (const std::string node : {"plain", "obfs"}) {
    SCOPED_TRACE(node);
    EngineProcess client;
    ASSERT_TRUE(client.Connected());
    // The three destination ports go to the node under test and everything else is rejected, so a
    // connection that matches none of them fails instead of going out directly and hiding a broken
    // node.
    const json node_rules = json::array({"DST-PORT," + std::to_string(dns_port) + "," + node,
                                         "DST-PORT," + std::to_string(files_port) + "," + node,
                                         "DST-PORT," + std::to_string(web.port()) + "," + node, "MATCH,REJECT"});
    const int mixed = StartMixed(client, json{{"mode", "rule"}, {"proxies", proxies}, {"rule", node_rules}});
    ASSERT_NE(mixed, 0) << client.Stdout();
    const std::string proxy = "127.0.0.1:" + std::to_string(mixed);
    auto [status, body] = Curl("--socks5-hostname " + proxy + " " + files.Url());
    EXPECT_EQ(status, 0);
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and the logs, not
    // megabytes of body.
    EXPECT_TRUE(body == big) << "got " << body.size() << " of " << big.size() << " bytes\n"
                             << client.Stdout() << server.Stdout();
    // The logs are passed as a lambda, so they can be collected when a check fails and then
    // include what the engines wrote during the transfers.
    ExpectUploadAndDns(client, mixed, web, dns_port, [&] { return client.Stdout() + server.Stdout(); });
    // The right bytes alone do not show the way they took; the client's log has to name the node.
    EXPECT_NE(client.Stdout().find("using " + node), std::string::npos) << client.Stdout();
  }
  {
    SCOPED_TRACE("wrong password");
    EngineProcess client;
    ASSERT_TRUE(client.Connected());
    const json node_rules = json::array({"MATCH,wrong"});
    const int mixed = StartMixed(client, json{{"mode", "rule"}, {"proxies", proxies}, {"rule", node_rules}});
    ASSERT_NE(mixed, 0) << client.Stdout();
    // The time limit keeps curl from hanging if the refused login never closes its connection.
    auto [status, body] = Curl("--max-time 10 --socks5-hostname 127.0.0.1:" + std::to_string(mixed) +
                               " http://127.0.0.1:" + std::to_string(web.port()) + "/");
    EXPECT_NE(status, 0);
    // A nonzero status could come from any failure, so the log ties it to the login: a Hysteria2
    // server answers a failed authentication with HTTP status 404.
    EXPECT_NE(client.Stdout().find("auth error, code: 404"), std::string::npos) << client.Stdout();
  }
  const std::string out = server.Stdout();
  EXPECT_NE(out.find("Hysteria2[hy2-plain] proxy listening at: 127.0.0.1:" + std::to_string(plain_port)),
            std::string::npos)
      << out;
}

// A node hopping over a three-port listener every 5 s: a download held to
// 10 Mbps spans a hop and arrives whole.
TEST(EngineHysteria2, ADownloadSpanningAHopCompletes) {
  if (std::system("command -v curl >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "curl or python3 is not installed";
  BigFileServer files;
  ASSERT_TRUE(files.Ready());
  const std::string& big = files.big;
  // Here the listener's port is a string of three ports joined by commas, not a number as in the
  // test above.
  const std::string picked = std::to_string(FreeTcpUdpPort()) + "," + std::to_string(FreeTcpUdpPort()) + "," +
                             std::to_string(FreeTcpUdpPort());
  json server_config{{"mode", "rule"},
                     {"rules", {"MATCH,DIRECT"}},
                     {"listeners", json::array({json{{"name", "hy2-hop"}, {"type", "hysteria2"},
                                                     {"listen", "127.0.0.1"}, {"port", picked},
                                                     {"users", {{"dave", "dave-pass"}}}, {"proxy", "DIRECT"}}})}};
  EngineProcess server;
  ASSERT_TRUE(server.Connected());
  ASSERT_NE(StartConfigured(server, server_config), 0) << server.Stdout();
  // The node's list of the three ports the listener runs on, parted by "/" and ",".
  std::string ports = server_config["listeners"][0]["port"];
  // Only the first comma changes, so "20001,20002,20003" becomes "20001/20002,20003" and the
  // node's list has both separators. This needs the port to have stayed a comma-separated string.
  ports[ports.find(',')] = '/';
  // The rate has to keep the download longer than the 5 s hop interval. At 10 Mbps, 8 MiB is about
  // 67 Mbit and takes at least 6.7 s; a higher rate or a smaller file could end it before the
  // first hop.
  const json proxies = json::array({json{{"name", "hop"}, {"type", "hysteria2"}, {"server", "127.0.0.1"},
                                         {"ports", ports}, {"hop-interval", 5}, {"password", "dave-pass"},
                                         {"skip-cert-verify", true}, {"down", "10 Mbps"}}});
  EngineProcess client;
  ASSERT_TRUE(client.Connected());
  const int mixed = StartMixed(client, json{{"mode", "rule"}, {"proxies", proxies}, {"rule", {"MATCH,hop"}}});
  ASSERT_NE(mixed, 0) << client.Stdout();
  // Started after both engines are up, so their start-up does not count towards the 5 s checked
  // below.
  const auto start = std::chrono::steady_clock::now();
  auto [status, body] = Curl("--socks5-hostname 127.0.0.1:" + std::to_string(mixed) + " " + files.Url());
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(body == big) << "got " << body.size() << " of " << big.size() << " bytes\n" << client.Stdout();
  // Guards the test itself: a download finished within one interval would arrive whole without
  // having spanned a hop.
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace core::testing
