// The provider methods on a real HTTP provider, through the engine program.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "common/format/format.h"
#include "core/engine_process_test.h"
#include "testing/peer.h"
#include "testing/subscription_server.h"
#include "testing/wait_until.h"

namespace core::testing {
namespace {

using nlohmann::json;

// One provider goes through a full cycle: first load, second fetch, a good side load and a refused
// one. The order matters: "getExternalProviders" fills the snapshot in which the methods that take
// a provider's name look it up, so they are called after the wait below.
TEST(ProviderHandlers, ListUpdateAndSideLoad) {
  // Two proxies and four info values, each number different, so that a swapped field would show in
  // the record.
  zentra::testing::SubscriptionServer server(
      "proxies:\n- {name: A, type: socks5, server: 127.0.0.1, port: 1080}\n"
      "- {name: B, type: http, server: 127.0.0.1, port: 8080}\n",
      "upload=1; download=2; total=30; expire=40");
  ASSERT_TRUE(server.Ready()) << "python3 subscription server did not start";
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home);
  ASSERT_EQ(engine.Call("initKorvo", json{{"home-dir", home}, {"version", 14}}.dump()), true);
  json config{{"mode", "rule"},
              {"proxy-providers", {{"sub", {{"type", "http"}, {"url", server.Url("/list?token=t0k3n")},
                                            {"interval", 3600}}}}},
              {"proxy-groups", json::array({{{"name", "G"}, {"type", "select"}, {"use", {"sub"}}}})}};
  std::ofstream(home + "/config.json") << config.dump();
  // The call carries no configuration itself, so config.json has to be in the home directory
  // before it.
  ASSERT_EQ(engine.Call("setupConfig", R"({"test-url":"","selected-map":{}})"), "");

  // The provider loads in its own task; wait (bounded, wide for busy
  // machines) for its list.
  json record;
  ASSERT_TRUE(zentra::testing::WaitUntil(
      [&] {
        // The reply's data is a text that itself holds JSON, hence the second parse.
        auto list = json::parse(engine.Call("getExternalProviders").get<std::string>());
        // A provider is listed before its list has arrived, so one entry alone does not end the
        // wait: the count must also have reached 2, for A and B.
        if (list.size() != 1 || list[0]["count"] != 2) return false;
        // The record that ended the wait is the one checked below, without another call in
        // between.
        record = list[0];
        return true;
      },
      zentra::testing::kWaitTimeout, std::chrono::milliseconds(50)))
      << engine.Call("getExternalProviders");
  EXPECT_EQ(record["name"], "sub");
  EXPECT_EQ(record["vehicle-type"], "HTTP");
  EXPECT_EQ(record["subscription-info"], (json{{"Upload", 1}, {"Download", 2}, {"Total", 30}, {"Expire", 40}}));
  // rfind from position 0 can match at the start alone, so it gives 0 for a time in year 1, the
  // mark of a provider never updated, and npos for a real load time.
  EXPECT_NE(record["update-at"].get<std::string>().rfind("0001", 0), 0u);
  auto one = json::parse(engine.Call("getExternalProvider", "sub").get<std::string>());
  EXPECT_EQ(one["count"], 2);

  // One proxy instead of two, and an upload of 5 instead of 1: both changes must show up after the
  // update.
  server.SetBody("proxies:\n- {name: C, type: direct}\n");
  server.SetInfo("upload=5; download=2; total=30; expire=40");
  // The update is answered after the fetch has ended, so the record can be read at once, without a
  // wait.
  EXPECT_EQ(engine.Call("updateExternalProvider", "sub"), "");
  one = json::parse(engine.Call("getExternalProvider", "sub").get<std::string>());
  EXPECT_EQ(one["count"], 1);
  EXPECT_EQ(one["subscription-info"]["Upload"], 5);

  // The data here is proxy links, one on each line, not YAML: a side load takes this form too. The
  // two links bring the count from 1 back to 2.
  EXPECT_EQ(engine.Call("sideLoadExternalProvider",
                        json{{"providerName", "sub"}, {"data", "socks5://127.0.0.1:1#X\nsocks5://127.0.0.1:2#Y\n"}}.dump()),
            "");
  // No new listing is needed: the snapshot refers to the provider itself, and the record is made
  // anew at each call.
  one = json::parse(engine.Call("getExternalProvider", "sub").get<std::string>());
  EXPECT_EQ(one["count"], 2);
  // A list that does not parse is refused and the one in force stays.
  EXPECT_EQ(engine.Call("sideLoadExternalProvider", json{{"providerName", "sub"}, {"data", "proxy-groups: []"}}.dump()),
            "file must have a `proxies` field");
  one = json::parse(engine.Call("getExternalProvider", "sub").get<std::string>());
  EXPECT_EQ(one["count"], 2);
}

// Only providers fetched through a vehicle are the app's: inline rule and
// proxy providers are neither listed nor found, a file rule provider is, and
// takes a side load.
TEST(ProviderHandlers, InlineProvidersAreNotExternal) {
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home + "/rules");
  ASSERT_EQ(engine.Call("initKorvo", json{{"home-dir", home}, {"version", 14}}.dump()), true);
  // Two entries, so that a count of 2 below means that the file has been read.
  std::ofstream(home + "/rules/file.yaml") << "payload:\n- a.example\n- b.example\n";
  // One inline provider of each kind beside the file provider. The rules and the group use all
  // three, so none of them is left out for being unused.
  json config{{"rule-providers",
               {{"in", {{"type", "inline"}, {"behavior", "domain"}, {"payload", {"c.example"}}}},
                {"file", {{"type", "file"}, {"behavior", "domain"}, {"path", "rules/file.yaml"}}}}},
              {"proxy-providers",
               {{"pin", {{"type", "inline"}, {"payload", json::array({{{"name", "X"}, {"type", "direct"}}})}}}}},
              {"proxy-groups", json::array({{{"name", "G"}, {"type", "select"}, {"use", {"pin"}}}})},
              {"rules", {"RULE-SET,in,DIRECT", "RULE-SET,file,DIRECT", "MATCH,DIRECT"}}};
  std::ofstream(home + "/config.json") << config.dump();
  ASSERT_EQ(engine.Call("setupConfig", R"({"test-url":"","selected-map":{}})"), "");
  // Declared outside the wait, whose result is dropped: if the time runs out, the assertion below
  // prints the last list seen.
  json list;
  (void)zentra::testing::WaitUntil(
      [&] {
        list = json::parse(engine.Call("getExternalProviders").get<std::string>());
        // Were "in" or "pin" listed too, the size would be 2 or 3 and the wait would run to its
        // end.
        return list.size() == 1 && list[0]["count"] == 2;
      },
      zentra::testing::kWaitTimeout, std::chrono::milliseconds(50));
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["name"], "file");
  EXPECT_EQ(list[0]["vehicle-type"], "File");
  for (const char* name : {"in", "pin"}) {
    // The two methods tell different things about an inline provider: the look-up gives an empty
    // text, as for an unknown name, while the side load finds the provider in the snapshot and
    // says that it is not external.
    EXPECT_EQ(engine.Call("getExternalProvider", name), "") << name;
    EXPECT_EQ(engine.Call("sideLoadExternalProvider", json{{"providerName", name}, {"data", "payload: []"}}.dump()),
              "not external provider")
        << name;
  }
  // One entry replaces the two from the file, so the count of 1 shows that the side load took
  // effect.
  EXPECT_EQ(engine.Call("sideLoadExternalProvider",
                        json{{"providerName", "file"}, {"data", "payload:\n- d.example\n"}}.dump()),
            "");
  EXPECT_EQ(json::parse(engine.Call("getExternalProvider", "file").get<std::string>())["count"], 1);
}

// A rule set that is no rule set, side-loaded or fetched, is refused with an
// error: the rules in force, their count and the provider's file stay as
// they were, and traffic the set sends to REJECT is still rejected. (The set
// holds 127.0.0.2, not the address of the provider's own server.)
TEST(ProviderHandlers, BrokenRuleSetsKeepTheRulesInForce) {
  // Two address ranges, hence the count of 2 below. The text is also compared byte for byte with
  // the provider's file after each refused set.
  const std::string good = "payload:\n  - '127.0.0.2/32'\n  - '10.0.0.0/8'\n";
  zentra::testing::SubscriptionServer server(good, "");
  ASSERT_TRUE(server.Ready()) << "python3 subscription server did not start";
  WebServer web;
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home + "/rules");
  // The port of the listener that the curl calls below go through; 0 means that the engine did not
  // start as configured.
  const int mixed = StartMixed(
      engine, json{{"mode", "rule"},
                   {"log-level", "info"},
                   {"rule-providers",
                    {{"rs", {{"type", "http"}, {"behavior", "ipcidr"}, {"url", server.Url("/rules")},
                             {"path", "rules/rs.yaml"}, {"interval", 3600}}}}},
                   {"rule", {"RULE-SET,rs,REJECT", "MATCH,DIRECT"}}});
  ASSERT_NE(mixed, 0) << engine.Stdout();
  // Until a listing has put "rs" in the snapshot the reply is empty, which the parser would throw
  // on. It becomes -1, which equals none of the counts expected here.
  auto count = [&] {
    auto text = engine.Call("getExternalProvider", "rs");
    if (!text.is_string() || text.get<std::string>().empty()) return json(-1);
    return json::parse(text.get<std::string>())["count"];
  };
  // Each round lists the providers first, since count() finds "rs" through the snapshot that the
  // listing stores.
  ASSERT_TRUE(zentra::testing::WaitUntil(
      [&] {
        (void)engine.Call("getExternalProviders");
        return count() == 2;
      },
      zentra::testing::kWaitTimeout, std::chrono::milliseconds(50)))
      << engine.Stdout();
  const std::string file = home + "/rules/rs.yaml";
  // Binary mode keeps line ends as they are, so the comparison is of the exact bytes.
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_EQ(read(file), good);
  // curl prints just the status code: "000" when no HTTP answer came, as for a rejected
  // connection. The time limit keeps a hanging connection from stalling the test.
  const std::string through = "--max-time 20 -s -o /dev/null -w %{http_code} -x socks5h://127.0.0.1:" +
                              std::to_string(mixed) + " -I http://127.0.0.2:" + std::to_string(web.port()) + "/";

  struct Broken {
    const char* name;
    std::string data;
    const char* error;  // the start of the answer
  };
  // Some cases are broken YAML, others are readable but hold no list under `payload`. In "cut
  // short" the first item is whole: taking what can be read would shrink the set from 2 to 1, so
  // the set must be refused as a whole.
  const Broken cases[] = {
      {"nested flow never closed", "payload: [[[\n  - '10.0.0.0/8\n", "invalid yaml: "},
      {"flow never closed", "payload: [unclosed", "file must have a `payload` field"},
      {"payload a number", "payload: 5\n", "`payload` is not a list"},
      {"payload a map", "payload: {a: b}\n", "`payload` is not a list"},
      {"html error page",
       "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body><center><h1>502 Bad Gateway</h1></center>"
       "</body>\r\n</html>\r\n",
       "file must have a `payload` field"},
      {"cut short", "payload:\n  - '127.0.0.2/32'\n  - '10.0.", "invalid yaml: the last line is cut short"},
      {"every item line broken", "payload:\n  - '127.0.0.0/8\n  - [\n", "invalid yaml: line 2, column "},
  };
  for (const auto& c : cases) {
    // The cases share one engine: a refused set must leave nothing behind, so each round starts
    // from the same two rules.
    for (const bool fetched : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fetched ? " (fetched)" : " (side-loaded)"));
      json answer;
      if (fetched) {
        server.SetBody(c.data);
        answer = engine.Call("updateExternalProvider", "rs");
      } else {
        answer = engine.Call("sideLoadExternalProvider", json{{"providerName", "rs"}, {"data", c.data}}.dump());
      }
      // Checked first because get<std::string>() throws on any other type, which would hide the
      // answer.
      ASSERT_TRUE(answer.is_string()) << answer;
      EXPECT_TRUE(answer.get<std::string>().starts_with(c.error)) << answer;
      EXPECT_EQ(count(), 2);
      EXPECT_EQ(read(file), good);
      // The log keeps the lines of earlier rounds. Searching from its present length on finds the
      // rejection of this request and not an older one.
      const std::size_t seen = engine.Stdout().size();
      auto got = Curl(through);
      EXPECT_EQ(got.second, "000");  // rejected by the set, not fetched
      // The engine's log line can arrive after curl has ended, so the test polls for it.
      EXPECT_TRUE(zentra::testing::WaitUntil(
          [&] { return engine.Stdout().find("using REJECT", seen) != std::string::npos; },
          zentra::testing::kWaitTimeout, std::chrono::milliseconds(20)))
          << engine.Stdout().substr(seen);
    }
  }
  // A good set still replaces it: the same fetch path, now with an empty list.
  server.SetBody("payload: []\n");
  // An empty list is still a list, unlike the number and the map above, so it is accepted and the
  // count drops to 0.
  EXPECT_EQ(engine.Call("updateExternalProvider", "rs"), "");
  EXPECT_EQ(count(), 0);
  const std::size_t seen = engine.Stdout().size();
  (void)Curl(through);
  EXPECT_TRUE(zentra::testing::WaitUntil(
      [&] {
        // One copy of the log for both searches, so that the position found by the first is valid
        // in the second.
        const std::string log = engine.Stdout();
        // With the set empty, the request falls through to MATCH. The log must show a DIRECT dial
        // and, from there on, the address 127.0.0.2. Whether the web server answers there does not
        // matter, so curl's result is dropped.
        const auto at = log.find("dial DIRECT (match Match/)", seen);
        return at != std::string::npos && log.find("--> 127.0.0.2:", at) != std::string::npos;
      },
      zentra::testing::kWaitTimeout, std::chrono::milliseconds(20)))
      << engine.Stdout().substr(seen);
}

// A proxy and a rule provider whose first download is refused (404) were
// never updated: both show the zero time of year 1, as the REST records do;
// after a good load both show the time of that load.
TEST(ProviderHandlers, NeverUpdatedProvidersShowYearOne) {
  // The directory starts empty, so both downloads get a 404 until the files are written further
  // down.
  zentra::testing::TempDir site;
  const std::uint16_t port = zentra::testing::FreePort();
  zentra::testing::Peer server({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", site.path,
                                std::to_string(port)},
                               port);
  ASSERT_TRUE(server.Ready()) << "python3 http.server did not start";
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home);
  ASSERT_EQ(engine.Call("initKorvo", json{{"home-dir", home}, {"version", 14}}.dump()), true);
  json config{{"proxy-providers", {{"sub", {{"type", "http"}, {"url", url + "/list.yaml"}, {"interval", 3600}}}}},
              {"rule-providers",
               {{"set", {{"type", "http"}, {"behavior", "domain"}, {"url", url + "/rules.yaml"}, {"interval", 3600}}}}},
              {"proxy-groups", json::array({{{"name", "G"}, {"type", "select"}, {"use", {"sub"}}}})},
              {"rules", {"RULE-SET,set,DIRECT", "MATCH,DIRECT"}}};
  std::ofstream(home + "/config.json") << config.dump();
  (void)engine.Call("setupConfig", R"({"test-url":"","selected-map":{}})");
  // Keyed by name, so that the checks do not depend on the order of the list.
  auto records = [&] {
    std::map<std::string, json> by_name;
    for (auto& r : json::parse(engine.Call("getExternalProviders").get<std::string>())) by_name[r["name"]] = r;
    return by_name;
  };
  // No wait is needed: providers are listed with nothing loaded, and the time is the zero time
  // before the refused download as well as after it.
  auto listed = records();
  ASSERT_EQ(listed.size(), 2u) << engine.Call("getExternalProviders");
  for (const char* name : {"sub", "set"}) EXPECT_EQ(listed[name]["update-at"], "0001-01-01T00:00:00Z") << name;

  // The server reads the directory at each request, so the new files are served without a restart.
  site.Write("list.yaml", "proxies:\n- {name: A, type: socks5, server: 127.0.0.1, port: 1080}\n");
  site.Write("rules.yaml", "payload:\n- a.example\n");
  // One second of slack, so that a small difference between this clock reading and the printed
  // time does not fail the test.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  for (const char* name : {"sub", "set"}) EXPECT_EQ(engine.Call("updateExternalProvider", name), "") << name;
  listed = records();
  for (const char* name : {"sub", "set"}) {
    // Parsed back to a time point, so that times are compared and not their spelling.
    const auto at = zentra::common::format::ParseTime(listed[name]["update-at"].get<std::string>());
    ASSERT_TRUE(at.has_value()) << name << listed[name];
    EXPECT_GE(*at, before) << name << listed[name];
    EXPECT_EQ(listed[name]["count"], 1) << name << listed[name];
  }
}

// Requests that are no JSON are answered with the decoder's own text.
TEST(ProviderHandlers, UndecodableRequestsAnswerTheDecoderText) {
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  // Equal texts fall together in a set, so a size of 1 at the end means that all three replies
  // were the same.
  std::set<std::string> texts;
  // These methods decode into three different records. The same text from each shows that the
  // message does not depend on the record asked for.
  for (const char* method : {"updateGeoData", "sideLoadExternalProvider", "changeProxy"}) {
    const auto reply = engine.Call(method, "not json");
    ASSERT_TRUE(reply.is_string()) << method << reply;
    EXPECT_NE(reply.get<std::string>().find("parse error"), std::string::npos) << method << reply;
    texts.insert(reply.get<std::string>());
  }
  EXPECT_EQ(texts.size(), 1u) << "one decoder, one text";
}

}  // namespace
}  // namespace core::testing
