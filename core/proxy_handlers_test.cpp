// Proxies and groups over the action protocol, with real nodes on loopback:
// microsocks as a SOCKS5 node, tinyproxy as an HTTP node, a dead node on a
// closed port, and a local web server answering the URL tests with 204.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

#include "testing/peer.h"
#include "core/engine_process_test.h"
#include "testing/wait_until.h"

namespace core::testing {
namespace {

using nlohmann::json;

struct Nodes {
  std::string microsocks = zentra::testing::FindProgram("microsocks");
  std::string tinyproxy = zentra::testing::FindProgram("tinyproxy");
  zentra::testing::TempDir dir;
  int socks_port = 0, http_port = 0;
  // Bound and never listening: connections to it are refused, and no other
  // program can take it meanwhile.
  std::uint16_t dead_port = 0;
  int dead = zentra::testing::BindLoopback(SOCK_STREAM, dead_port);
  std::unique_ptr<zentra::testing::Peer> socks, http;

  ~Nodes() { ::close(dead); }
  bool Start() {
    if (microsocks.empty() || tinyproxy.empty()) return false;
    socks = zentra::testing::PeerOnFreePort(socks_port, [&](int at) {
      return std::vector<std::string>{microsocks, "-i", "127.0.0.1", "-p", std::to_string(at)};
    });
    http = zentra::testing::PeerOnFreePort(http_port, [&](int at) {
      const auto conf = dir.Write("tinyproxy.conf", "Port " + std::to_string(at) +
                                                        "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n");
      return std::vector<std::string>{tinyproxy, "-d", "-c", conf};
    });
    return socks->Ready() && http->Ready();
  }
};

json Node(const std::string& name, const std::string& type, int port) {
  return {{"name", name}, {"type", type}, {"server", "127.0.0.1"}, {"port", port}};
}

class GroupsOverTheProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nodes.Start()) << "microsocks and tinyproxy must be installed (scripts/install-deps.sh installs them)";
    ASSERT_TRUE(engine.Connected());
    test_url = "http://127.0.0.1:" + std::to_string(web.port()) + "/generate_204";
    json config{
        {"mode", "rule"},
        {"proxies",
         {Node("sock", "socks5", nodes.socks_port), Node("web", "http", nodes.http_port),
          Node("dead", "socks5", nodes.dead_port)}},
        {"proxy-groups",
         {{{"name", "pick"}, {"type", "select"}, {"proxies", {"sock", "web", "dead"}}},
          {{"name", "fast"}, {"type", "url-test"}, {"proxies", {"dead", "sock", "web"}}, {"lazy", false}},
          {{"name", "fb"}, {"type", "fallback"}, {"proxies", {"dead", "web", "sock"}}, {"lazy", false}},
          {{"name", "only-b"}, {"type", "select"}, {"use", json::array()}, {"include-all-proxies", true},
           {"filter", "^b"}}}},
        {"rule", json::array({"MATCH,pick"})},  // the JSON key of "rules"
    };
    mixed = StartConfigured(engine, config, {.data = {{"test-url", test_url}}});
    ASSERT_NE(mixed, 0) << engine.Stdout();
  }

  json Proxies() {
    auto reply = engine.Call("getProxies");
    return reply.is_object() ? reply : json::parse(reply.get<std::string>(), nullptr, false);
  }

  // Polls the group record until its `now` passes `ok` (health checks run in
  // the background); the last record seen.
  json WaitNow(const std::string& group, const std::function<bool(const json&)>& ok) {
    json g;
    (void)zentra::testing::WaitUntil(
        [&] {
          g = Proxies()[group];
          return ok(g["now"]);
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
    return g;
  }

  // curl through the mixed port; the chains of the "request" record pushed
  // for that connection.
  json Fetch() {
    const std::string target = "http://127.0.0.1:" + std::to_string(web.port()) + "/";
    EXPECT_EQ(Curl("-x http://127.0.0.1:" + std::to_string(mixed) + " " + target), std::make_pair(0, std::string("ok")));
    while (auto j = engine.ReadJson(true)) {
      if (j->value("method", "") == "message" && (*j)["data"]["type"] == "request") return (*j)["data"]["data"]["chains"];
    }
    return nullptr;
  }

  Nodes nodes;
  WebServer web;
  EngineProcess engine;
  std::string test_url;
  int mixed = 0;
};

TEST_F(GroupsOverTheProtocol, RecordsSelectionAndTraffic) {
  auto all = Proxies();
  EXPECT_EQ(all["pick"]["type"], "Selector");
  EXPECT_EQ(all["pick"]["now"], "sock");
  EXPECT_EQ(all["pick"]["all"], json({"sock", "web", "dead"}));
  EXPECT_EQ(all["pick"]["testUrl"], "") << "the default test URL is not repeated";
  EXPECT_EQ(all["pick"]["hidden"], false);
  EXPECT_EQ(all["fast"]["type"], "URLTest");
  EXPECT_EQ(all["fast"]["testUrl"], test_url);
  EXPECT_EQ(all["fb"]["type"], "Fallback");
  EXPECT_EQ(all["sock"]["type"], "Socks5");
  EXPECT_EQ(all["web"]["type"], "Http");
  EXPECT_EQ(all["only-b"]["all"], json({"COMPATIBLE"})) << "a filter that leaves nothing";
  EXPECT_TRUE(all["sock"]["history"].is_array());
  // GLOBAL: DIRECT, REJECT, the proxies, then the groups, in configuration order.
  EXPECT_EQ(all["GLOBAL"]["type"], "Selector");
  EXPECT_EQ(all["GLOBAL"]["all"], json({"DIRECT", "REJECT", "sock", "web", "dead", "pick", "fast", "fb", "only-b"}));

  EXPECT_EQ(Fetch(), json({"sock", "pick"}));
  EXPECT_EQ(engine.Call("changeProxy", json{{"group-name", "pick"}, {"proxy-name", "web"}}.dump()), "");
  EXPECT_EQ(Fetch(), json({"web", "pick"}));
  EXPECT_EQ(Proxies()["pick"]["now"], "web");

  EXPECT_EQ(engine.Call("changeProxy", json{{"group-name", "pick"}, {"proxy-name", "WEB"}}.dump()), "proxy not exist");
  EXPECT_EQ(engine.Call("changeProxy", json{{"group-name", "nope"}, {"proxy-name", "web"}}.dump()), "Not found group");
  EXPECT_EQ(engine.Call("changeProxy", json{{"group-name", "sock"}, {"proxy-name", "web"}}.dump()),
            "Group is not selectable");
}

TEST_F(GroupsOverTheProtocol, HealthChecksChooseLiveMembersAndDelaysAreReported) {
  // The dead first member loses once the groups' own checks have run.
  auto fast = WaitNow("fast", [](const json& now) { return now != "dead"; });
  EXPECT_TRUE(fast["now"] == "sock" || fast["now"] == "web") << fast.dump();
  EXPECT_EQ(WaitNow("fb", [](const json& now) { return now == "web"; })["now"], "web");
  EXPECT_GT(web.Heads(), 0);

  // A fallback pinned to a member keeps it while it lives.
  EXPECT_EQ(engine.Call("changeProxy", json{{"group-name", "fb"}, {"proxy-name", "sock"}}.dump()), "");
  auto fb = Proxies()["fb"];
  EXPECT_EQ(fb["now"], "sock");
  EXPECT_EQ(fb["fixed"], "sock");

  auto delay = [&](const std::string& name) {
    auto reply = engine.Call("asyncTestDelay", json{{"proxy-name", name}, {"test-url", test_url}, {"timeout", 5000}}.dump());
    return json::parse(reply.get<std::string>())["value"].get<int>();
  };
  EXPECT_GT(delay("sock"), 0);
  EXPECT_GT(delay("web"), 0);
  EXPECT_EQ(delay("dead"), -1);

  // Every URL test pushes a "delay" record; the dead node's shows -1.
  engine.Send("probe", "asyncTestDelay", json{{"proxy-name", "dead"}, {"test-url", test_url}, {"timeout", 5000}}.dump());
  bool pushed = false;
  while (auto j = engine.ReadJson(true)) {
    if (j->value("method", "") == "message" && (*j)["data"]["type"] == "delay" &&
        (*j)["data"]["data"]["name"] == "dead") {
      EXPECT_EQ((*j)["data"]["data"]["value"], -1);
      EXPECT_EQ((*j)["data"]["data"]["url"], test_url);
      pushed = true;
      break;
    }
  }
  EXPECT_TRUE(pushed);
}

TEST_F(GroupsOverTheProtocol, DelayTestTimeOutCoversTheWholeExchange) {
  // A server that completes the handshake (the kernel's backlog) and never answers.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string silent_url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  auto delay = [&](const std::string& url, std::int64_t timeout) {
    auto reply = engine.Call("asyncTestDelay", json{{"proxy-name", "DIRECT"}, {"test-url", url}, {"timeout", timeout}}.dump());
    return json::parse(reply.get<std::string>())["value"].get<int>();
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(delay(silent_url, 300), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A time-out too long for the clock is no time-out at all, not an instant failure.
  EXPECT_GT(delay(test_url, std::int64_t{1} << 62), 0);
  ::close(silent);
}

}  // namespace
}  // namespace core::testing
