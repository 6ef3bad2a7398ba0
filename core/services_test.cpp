// The engine's main job over the action protocol: a configuration with a mixed
// port and a DIRECT rule, set up and started by the app, carries curl's
// traffic to a local web server.

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/engine_process_test.h"

namespace core::testing {
namespace {

using nlohmann::json;

TEST(EngineServices, MixedPortCarriesTrafficAfterStartListener) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  WebServer web;
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home);
  const int mixed = FreePort();
  std::ofstream(home + "/config.json")
      << json{{"mixed-port", mixed}, {"mode", "rule"}, {"rules", {"MATCH,DIRECT"}}}.dump();
  ASSERT_EQ(engine.Call("initKorvo", json{{"home-dir", home}, {"version", 14}}.dump()), true);
  ASSERT_EQ(engine.Call("setupConfig", "{}"), "");

  const std::string target = "http://127.0.0.1:" + std::to_string(web.port()) + "/";
  const std::string proxy = "127.0.0.1:" + std::to_string(mixed);
  // No listener opens before the app starts them.
  EXPECT_NE(Curl("-x http://" + proxy + " " + target).first, 0);

  ASSERT_EQ(engine.Call("startListener"), true);
  EXPECT_EQ(Curl("-x http://" + proxy + " " + target), std::make_pair(0, std::string("ok")));
  EXPECT_EQ(Curl("--socks5-hostname " + proxy + " " + target), std::make_pair(0, std::string("ok")));
  EXPECT_EQ(Curl("--socks4a " + proxy + " " + target), std::make_pair(0, std::string("ok")));
  EXPECT_NE(engine.Stdout().find("Mixed(http+socks) proxy listening at: " + proxy), std::string::npos)
      << engine.Stdout();

  ASSERT_EQ(engine.Call("stopListener"), true);
  EXPECT_NE(Curl("-x http://" + proxy + " " + target).first, 0);
}

// Sets up `config` on a fresh mixed port and starts the listeners.
int StartMixed(EngineProcess& engine, json config) {
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home);
  const int mixed = FreePort();
  config["mixed-port"] = mixed;
  std::ofstream(home + "/config.json") << config.dump();
  if (engine.Call("initKorvo", json{{"home-dir", home}, {"version", 14}}.dump()) != true) return 0;
  if (engine.Call("setupConfig", "{}") != "") return 0;
  if (engine.Call("startListener") != true) return 0;
  return mixed;
}

TEST(EngineServices, GetConnectionsListsALiveDownload) {
  if (std::system("command -v curl >/dev/null 2>&1 && command -v ss >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "curl or ss is not installed";
  }
  WebServer web;
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const int mixed = StartMixed(engine, json{{"mode", "rule"},
                                            {"rules", {"MATCH,DIRECT"}},
                                            {"keep-alive-idle", 33},
                                            {"keep-alive-interval", 7}});
  ASSERT_NE(mixed, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/slow";
  std::pair<int, std::string> download;
  std::thread curl([&] { download = Curl("-x http://127.0.0.1:" + std::to_string(mixed) + " " + url); });

  // The download is listed while it runs.
  json live;
  for (int i = 0; i < 500; ++i) {
    auto reply = engine.Call("getConnections");
    if (reply.is_string() && !reply.get<std::string>().empty()) {
      auto j = json::parse(reply.get<std::string>());
      if (j["connections"].is_array() && !j["connections"].empty()) {
        live = j;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(live.is_object()) << "no live connection listed";
  const auto& c = live["connections"][0];
  EXPECT_EQ(c["metadata"]["network"], "tcp") << c.dump();
  EXPECT_EQ(c["metadata"]["type"], "HTTP") << c.dump();
  EXPECT_EQ(c["metadata"]["destinationPort"], std::to_string(web.port())) << c.dump();
  EXPECT_EQ(c["metadata"]["inboundName"], "DEFAULT-MIXED") << c.dump();
  EXPECT_EQ(c["chains"], json::array({"DIRECT"})) << c.dump();

  // The accepted connection carries the configured keep-alive.
  FILE* p = popen(("ss -tnoH state established '( sport = :" + std::to_string(mixed) + " )'").c_str(), "r");
  std::string ss;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) ss.append(buf, n);
  pclose(p);
  EXPECT_NE(ss.find("timer:(keepalive,"), std::string::npos) << ss;

  web.Release();
  curl.join();
  EXPECT_EQ(download.first, 0);
  EXPECT_EQ(download.second.size(), 100000u);
}

TEST(EngineServices, CloseConnectionEndsALiveDownload) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  WebServer web;
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const int mixed = StartMixed(engine, json{{"mode", "rule"}, {"rules", {"MATCH,DIRECT"}}});
  ASSERT_NE(mixed, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/slow";
  std::pair<int, std::string> download;
  std::thread curl([&] { download = Curl("-x http://127.0.0.1:" + std::to_string(mixed) + " " + url); });

  std::string id;
  for (int i = 0; i < 500 && id.empty(); ++i) {
    auto reply = engine.Call("getConnections");
    if (reply.is_string() && !reply.get<std::string>().empty()) {
      auto j = json::parse(reply.get<std::string>());
      if (j["connections"].is_array() && !j["connections"].empty()) id = j["connections"][0]["id"];
    }
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(id.empty()) << "no live connection listed";
  EXPECT_EQ(engine.Call("closeConnection", "no-such-id"), false);
  EXPECT_EQ(engine.Call("closeConnection", id), true);
  curl.join();  // ends without the server's release: the engine cut it
  EXPECT_EQ(download.first, 18) << "curl should see a partial transfer, not its own time-out (28)";
  EXPECT_LT(download.second.size(), 100000u);
  web.Release();
}

}  // namespace
}  // namespace core::testing
