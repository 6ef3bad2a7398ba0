// The whole engine over Hysteria: curl → the mixed port → a hysteria node →
// the Go peer's Hysteria server → a local web server, 8 MiB down and up,
// over each UDP carrier; DNS through the node's UDP session.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/engine_transfer_test.h"
#include "testing/peer.h"
#include "testing/quic_peer.h"

namespace core::testing {
namespace {

using nlohmann::json;

struct HyEngineCase {
  const char* name;
  std::vector<std::string> peer_args;
  json node;  // the node's carrier settings
  const char* curl_extra = "";
};

class EngineHysteria : public ::testing::TestWithParam<HyEngineCase> {};

TEST_P(EngineHysteria, CurlCarriesEightMebibytesBothWays) {
  if (std::system("command -v curl >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "curl or python3 is not installed";
  ASSERT_EQ(access("/usr/sbin/dnsmasq", X_OK), 0) << "install the Debian package dnsmasq-base";
  BigFileServer files;
  ASSERT_TRUE(files.Ready());
  const std::string& big = files.big;
  WebServer web;
  int dns_port = FreePort();
  const auto dns = SsTestDnsmasq(dns_port);
  ASSERT_TRUE(dns->Ready());

  std::vector<std::string> args = {"-role", "hysteria", "-hy-auth", "hy-pass"};
  args.insert(args.end(), GetParam().peer_args.begin(), GetParam().peer_args.end());
  zentra::testing::GoPeer peer(args);
  ASSERT_NE(peer.Port(), 0);
  json node = {{"name", "hy"},         {"type", "hysteria"}, {"server", "127.0.0.1"},    {"port", peer.Port()},
               {"auth-str", "hy-pass"}, {"up", "400 Mbps"},   {"down", "400 Mbps"},      {"skip-cert-verify", true}};
  for (auto& [k, v] : GetParam().node.items()) node[k] = v;
  if (node.contains("ports")) {
    // The peer's extra ports, as the node's port list.
    const std::string line = peer.LineWith("PORTS ");
    ASSERT_FALSE(line.empty());
    std::string ports = line.substr(6);
    std::replace(ports.begin(), ports.end(), ' ', ',');
    node["ports"] = ports;
  }

  EngineProcess client;
  ASSERT_TRUE(client.Connected());
  const int mixed = StartMixed(client, json{{"mode", "rule"}, {"proxies", json::array({node})}, {"rule", {"MATCH,hy"}}});
  ASSERT_NE(mixed, 0) << client.Stdout();
  const std::string proxy = "127.0.0.1:" + std::to_string(mixed);
  const auto start = std::chrono::steady_clock::now();
  auto [status, body] = Curl(std::string(GetParam().curl_extra) + " --socks5-hostname " + proxy + " " + files.Url());
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(body == big) << "got " << body.size() << " of " << big.size() << " bytes\n" << client.Stdout();
  if (node.contains("hop-interval")) {
    // curl's limit does not always hold the transfer back: past several
    // hops a second download must arrive whole too.
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2500))
      std::this_thread::sleep_until(start + std::chrono::milliseconds(2500));
    auto [again_status, again] = Curl(" --socks5-hostname " + proxy + " " + files.Url());
    EXPECT_EQ(again_status, 0);
    EXPECT_TRUE(again == big) << "after the hops: got " << again.size() << " bytes\n" << client.Stdout();
  }
  ExpectUploadAndDns(client, mixed, web, dns_port, [&] { return client.Stdout(); });
}

INSTANTIATE_TEST_SUITE_P(
    Carriers, EngineHysteria,
    ::testing::Values(HyEngineCase{"udp", {}, json::object()},
                      HyEngineCase{"obfs", {"-hy-obfs", "xplus-key"}, json{{"obfs", "xplus-key"}}},
                      HyEngineCase{"wechat", {"-hy-protocol", "wechat-video"}, json{{"protocol", "wechat-video"}}},
                      HyEngineCase{"wechat_obfs",
                                   {"-hy-protocol", "wechat-video", "-hy-obfs", "xplus-key"},
                                   json{{"protocol", "wechat-video"}, {"obfs", "xplus-key"}}},
                      // Hops every second: a download held to about 1 MB/s, and
                      // another after several hops.
                      HyEngineCase{"hopping", {"-hy-ports", "3"}, json{{"ports", ""}, {"hop-interval", 1}},
                                   "--limit-rate 1M"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace core::testing
