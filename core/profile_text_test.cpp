// Profiles as subscriptions write them, with numbers and bools where the
// configuration takes a text, through the real engine: checked, read back,
// and set up.

#include <gtest/gtest.h>

#include <fstream>

#include "core/engine_process_test.h"
#include "testing/ports.h"
#include "testing/shell.h"

namespace core::testing {
namespace {

using nlohmann::json;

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
  engine.Send("read", "getConfig", home + "/p.yaml");
  auto read = engine.ReadJson();
  ASSERT_TRUE(read);
  ASSERT_EQ((*read)["code"], 0) << (*read).dump();
  json config = (*read)["data"];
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

}  // namespace
}  // namespace core::testing
