// Profiles as subscriptions write them, with numbers and bools where the
// configuration takes a text, through the real engine: checked, read back,
// and set up.

#include <gtest/gtest.h>

#include <fstream>

#include "core/engine_process_test.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/shell.h"
#include "testing/wait_until.h"

namespace core::testing {
namespace {

using nlohmann::json;

// The profile at `path` as the app reads it back ("getConfig"): the
// configuration, or the whole reply when it failed.
json ReadProfile(EngineProcess& engine, const std::string& path) {
  engine.Send("read", "getConfig", path);
  auto read = engine.ReadJson();
  if (!read) return "no reply to getConfig";
  return (*read)["code"] == 0 ? (*read)["data"] : *read;
}

TEST(EngineProfiles, NumbersAndBoolsWhereTextsBelong) {
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home);
  ASSERT_EQ(engine.Call("initKorvo", json{{"home-dir", home}, {"version", 14}}.dump()), true);
  const struct {
    const char* yaml;
    const char* pointer;
    json want;
  } cases[] = {
      {"secret: 12345\n", "/secret", "12345"},
      {"secret: 012345\n", "/secret", "012345"},
      {"interface-name: 0\n", "/interface-name", "0"},
      {"sniffer: {sniff: {HTTP: {ports: [80, 8080-8880]}, TLS: {ports: [443]}}}\n", "/sniffer/sniff/HTTP/ports",
       json::array({"80", "8080-8880"})},
      {"dns: {nameserver: [1], fallback-filter: {geoip-code: 86}}\n", "/dns/fallback-filter/geoip-code", "86"},
      {"ntp: {server: 0123}\n", "/ntp/server", "0123"},
      {"tun: {device: 0, dns-hijack: [53]}\n", "/tun/dns-hijack", json::array({"53"})},
      {"tuic-server: {users: {u: true}}\n", "/tuic-server/users/u", "true"},
  };
  for (const auto& c : cases) {
    std::ofstream(home + "/p.yaml", std::ios::trunc) << c.yaml;
    EXPECT_EQ(engine.Call("validateConfig", home + "/p.yaml"), "") << c.yaml;
    engine.Send("g", "getConfig", home + "/p.yaml");
    auto reply = engine.ReadJson();
    ASSERT_TRUE(reply) << c.yaml;
    ASSERT_EQ((*reply)["code"], 0) << c.yaml << (*reply).dump();
    const json::json_pointer at(c.pointer);
    ASSERT_TRUE((*reply)["data"].contains(at)) << c.yaml;
    EXPECT_EQ((*reply)["data"][at], c.want) << c.yaml;
  }
  // A list where a text belongs is still refused, with the key named.
  std::ofstream(home + "/p.yaml", std::ios::trunc) << "secret: [1]\n";
  EXPECT_EQ(engine.Call("validateConfig", home + "/p.yaml"),
            "'secret' expected type 'string', got unconvertible type '[]interface {}'");

  // The profile as the app takes it: read back, written as the engine's
  // configuration, set up. The numeric secret guards the controller as
  // written, and connections pass the sniffer with its numeric ports.
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  WebServer web;
  std::ofstream(home + "/p.yaml", std::ios::trunc)
      << "secret: 012345\nexternal-controller: 127.0.0.1:" << zentra::testing::FreeTcpUdpPort()
      << "\nsniffer: {enable: true, sniff: {HTTP: {ports: [80, 8080-8880, " << web.port()
      << "]}, TLS: {ports: [443]}}}\nrules: ['MATCH,DIRECT']\n";
  json config = ReadProfile(engine, home + "/p.yaml");
  ASSERT_TRUE(config.is_object()) << config;
  EngineProcess running;  // set up from its first start, as the app does
  ASSERT_TRUE(running.Connected());
  const int mixed = StartConfigured(running, config);
  ASSERT_NE(mixed, 0) << running.Stdout();
  const std::string controller = config["external-controller"];
  EXPECT_EQ(zentra::testing::Shell("curl -s -o /dev/null -w '%{http_code}' http://" + controller + "/version"), "401");
  EXPECT_EQ(zentra::testing::Shell("curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer 012345' http://" +
                                   controller + "/version"),
            "200");
  EXPECT_EQ(Curl("-x http://127.0.0.1:" + std::to_string(mixed) + " http://127.0.0.1:" + std::to_string(web.port()) +
                 "/"),
            std::make_pair(0, std::string("ok")));
}

// Proxy entries as a subscription writes them, taken as the app takes a
// profile (read back, written as the engine's configuration, set up): each
// secret reaches its server as written, and a text where a switch belongs
// switches it.
TEST(EngineProfiles, ProxyFieldsAsWritten) {
  using zentra::testing::Peer;
  std::vector<std::unique_ptr<Peer>> servers;
  std::vector<int> ports;
  for (const char* key : {"1.50", "007", "true"}) {
    int port = 0;
    servers.push_back(zentra::testing::PeerOnFreePort(port, [&](int at) {
      return std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(at), "-k", key,
                                      "-m",        "aes-128-gcm", "-u"};
    }));
    ASSERT_TRUE(servers.back()->Ready()) << "ss-server (shadowsocks-libev) is installed by scripts/install-deps.sh";
    ports.push_back(port);
  }
  int socks_port = 0;
  servers.push_back(zentra::testing::PeerOnFreePort(socks_port, [&](int at) {
    return std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(at), "-u", "007", "-P", "1.50"};
  }));
  ASSERT_TRUE(servers.back()->Ready()) << "microsocks is installed by scripts/install-deps.sh";
  int dns_port = 0;
  const auto dns = SsTestDnsmasq(dns_port);
  ASSERT_TRUE(dns->Ready());
  WebServer web;

  EngineProcess reader;
  ASSERT_TRUE(reader.Connected());
  const std::string home = reader.dir() + "/home";
  std::filesystem::create_directories(home);
  ASSERT_EQ(reader.Call("initKorvo", json{{"home-dir", home}, {"version", 14}}.dump()), true);
  const auto ss = [](const char* name, int port, const char* password, const char* more) {
    return std::string("  - {name: ") + name + ", type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
           ", cipher: aes-128-gcm, password: " + password + more + "}\n";
  };
  std::ofstream(home + "/p.yaml", std::ios::trunc)
      << "proxies:\n"
      << ss("ss-150", ports[0], "1.50", ", udp: \"true\"") << ss("ss-007", ports[1], "007", "")
      << ss("ss-true", ports[2], "true", "")
      << "  - {name: socks-007, type: socks5, server: 127.0.0.1, port: " << socks_port
      << ", username: 007, password: 1.50}\n"
      << "proxy-providers: {list: {type: file, path: ./list.yaml}}\n"
      << "proxy-groups:\n  - {name: G, type: select, proxies: [ss-150, ss-007, ss-true, socks-007], use: [list]}\n"
      << "rules: ['MATCH,G']\n";
  json config = ReadProfile(reader, home + "/p.yaml");
  ASSERT_TRUE(config.is_object()) << config;

  EngineProcess running;
  ASSERT_TRUE(running.Connected());
  // A proxy list the engine reads itself, as a subscription writes it.
  std::filesystem::create_directories(running.dir() + "/home");
  std::ofstream(running.dir() + "/home/list.yaml") << "proxies:\n" << ss("list-150", ports[0], "1.50", ", udp: 'true'");
  const int mixed = StartConfigured(running, config);
  ASSERT_NE(mixed, 0) << running.Stdout();
  ASSERT_TRUE(zentra::testing::WaitUntil([&] { return running.Call("getProxies").contains("list-150"); }))
      << "waited for the proxy list's entry\n"
      << running.Stdout();
  const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/";
  for (const char* node : {"ss-150", "ss-007", "ss-true", "socks-007", "list-150"}) {
    ASSERT_EQ(running.Call("changeProxy", json{{"group-name", "G"}, {"proxy-name", node}}.dump()), "") << node;
    EXPECT_EQ(Curl("-x socks5h://127.0.0.1:" + std::to_string(mixed) + " " + url), std::make_pair(0, std::string("ok")))
        << node << "\n"
        << running.Stdout();
  }
  // UDP through the nodes whose switch was the text "true".
  for (const char* node : {"ss-150", "list-150"}) {
    ASSERT_EQ(running.Call("changeProxy", json{{"group-name", "G"}, {"proxy-name", node}}.dump()), "");
    std::string why;
    EXPECT_FALSE(SocksUDPQuery(mixed, dns_port, &why).empty()) << node << ": " << why << "\n" << running.Stdout();
  }
}

}  // namespace
}  // namespace core::testing
