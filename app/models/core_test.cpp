/*
 * Pins down the JSON that the core records accept, reject and write, along with the selection and
 * ordering rules built on them. Most tests parse a literal with J, read it through a record's
 * fromJson, then check members or the exact dumped text, so key order and spelling count as part
 * of the contract. One test instead replays a file of captured engine output through the nested
 * records. ASSERT is used where later statements depend on the value, and EXPECT where the test
 * can go on.
 */
#include "app/models/core.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/common/base/copy_with.h"
#include "app/testing/json.h"

namespace app::models {
namespace {

using nlohmann::ordered_json;
using enums::ActionMethod;
using enums::ResultType;

using ::app::testing::J;

// The empty braces for data must come out as an explicit null, not as a missing key.
TEST(ActionTest, WritesKeysInOrderWithNullData) {
  Action a{ActionMethod::getIsInit, {}, "getIsInit#1"};
  EXPECT_EQ(a.toJson().dump(), R"({"method":"getIsInit","data":null,"id":"getIsInit#1"})");
  Action init{ActionMethod::initKorvo, paramsData(InitParams{"/home/a", 14}), "initKorvo#2"};
  const auto j = init.toJson();
  // Parameter records are JSON text inside a JSON string, so data has to be a string here and not
  // a nested object. The assert also protects the get below, which throws for another type.
  ASSERT_TRUE(j["data"].is_string());
  EXPECT_EQ(j["data"].get<std::string>(), R"({"home-dir":"/home/a","version":14})");
}

// Where ok is false the code column is only a filler and is not compared. The numeric rows show
// that -1.0 equals -1 while 0.5 matches neither code, and that "0" and false are refused because
// they are not numbers. A missing id is accepted, but an id of the wrong type is not.
TEST(ActionResultTest, ReadingRules) {
  struct Case {
    const char* json;
    bool ok;
    ResultType code;
  } cases[] = {
      {R"({"method":"getIsInit","id":"x","data":true})", true, ResultType::success},
      {R"({"method":"getIsInit","id":"x","data":true,"code":null})", true, ResultType::success},
      {R"({"method":"getConfig","id":"x","data":"bad","code":-1})", true, ResultType::error},
      {R"({"method":"getConfig","id":"x","code":0,"extra":1})", true, ResultType::success},
      {R"({"method":"getConfig","id":"x","code":1})", false, ResultType::success},
      {R"({"method":"getConfig","id":"x","code":"0"})", false, ResultType::success},
      {R"({"method":"getConfig","id":"x","code":-1.0})", true, ResultType::error},
      {R"({"method":"getConfig","id":"x","code":0.5})", false, ResultType::success},
      {R"({"method":"getConfig","id":"x","code":false})", false, ResultType::success},
      {R"({"method":"noSuchMethod","id":"x"})", false, ResultType::success},
      {R"({"id":"x"})", false, ResultType::success},
      {R"({"method":"getIsInit","id":5})", false, ResultType::success},
      {R"({"method":"getIsInit"})", true, ResultType::success},
  };
  for (const auto& c : cases) {
    auto r = ActionResult::fromJson(J(c.json));
    ASSERT_EQ(r.has_value(), c.ok) << c.json;
    if (r) {
      EXPECT_EQ(r->code, c.code) << c.json;
    }
  }
  // The error has to name both the rejected method and the supported ones, which is why a valid
  // name is looked for too.
  auto r = ActionResult::fromJson(J(R"({"method":"noSuchMethod","id":"x"})"));
  EXPECT_NE(r.error().message.find("noSuchMethod"), std::string::npos);
  EXPECT_NE(r.error().message.find("initKorvo"), std::string::npos);
}

TEST(ActionResultTest, WriterAndToResult) {
  // The keys are deliberately in another order than the expected output, which shows that writing
  // follows the table and not the input.
  auto r = ActionResult::fromJson(J(R"({"id":"g#1","method":"getConfig","data":"no such file","code":-1})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->toJson().dump(), R"({"method":"getConfig","data":"no such file","id":"g#1","code":-1})");
  EXPECT_EQ(r->toResult(), Result<common::JsonValue>::error("no such file"));
  // The change is made on a copy, so r keeps its data for the next check.
  EXPECT_EQ(common::copyWith(*r, [](ActionResult& a) { a.data = {}; }).toResult().message, "null");
  EXPECT_EQ(common::copyWith(*r, [](ActionResult& a) { a.data = common::JsonValue(J(R"({"a":1})")); })
                .toResult()
                .message,
            R"({"a":1})");
  // No code is given, so this also covers the default of success.
  auto ok = ActionResult::fromJson(J(R"({"id":"g#1","method":"getConfig","data":{"a":1}})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->toResult(), Result<common::JsonValue>::success(common::JsonValue(J(R"({"a":1})"))));
}

TEST(CoreEventTest, Reading) {
  auto e = CoreEvent::fromJson(J(R"({"type":"loaded","data":"provider1"})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, enums::CoreEventType::loaded);
  EXPECT_EQ(e->toJson().dump(), R"({"type":"loaded","data":"provider1"})");
  // An unknown type fails the read instead of falling back to the member's default, log.
  EXPECT_FALSE(CoreEvent::fromJson(J(R"({"type":"other","data":1})")));
  EXPECT_FALSE(CoreEvent::fromJson(J(R"({"data":1})")));
}

TEST(ParamsTest, KeysAsTheEngineReadsThem) {
  EXPECT_EQ(SetupParams({{"GLOBAL", "DIRECT"}}, "https://t").toJson().dump(),
            R"({"selected-map":{"GLOBAL":"DIRECT"},"test-url":"https://t"})");
  EXPECT_EQ(ChangeProxyParams("g", "p").toJson().dump(), R"({"group-name":"g","proxy-name":"p"})");
  EXPECT_EQ(UpdateGeoDataParams("MMDB", "GEOIP.zentradb").toJson().dump(),
            R"({"geo-type":"MMDB","geo-name":"GEOIP.zentradb"})");

  UpdateParams u;
  u.mixedPort = 7890;
  // The change must reach the copy and leave u alone; the two checks below cover both sides.
  const auto on = u.copyWithTun([](Tun& t) { t.enable = true; });
  EXPECT_TRUE(on.tun.enable);
  EXPECT_FALSE(u.tun.enable);
  const auto j = on.toJson();
  std::vector<std::string> keys;
  // An ordered_json iterates in insertion order, so this captures the written order; a plain
  // nlohmann::json would yield sorted keys.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tun", "mixed-port", "allow-lan", "find-process-mode", "mode", "log-level",
                                            "ipv6", "tcp-concurrent", "external-controller", "unified-delay"}));
  // The closed state is written as an empty text, not left out.
  EXPECT_EQ(j["external-controller"], "");
  EXPECT_EQ(j["tun"]["enable"], true);
  EXPECT_TRUE(j["tun"].contains("auto-route"));
  u.externalController = enums::ExternalControllerStatus::open;
  EXPECT_EQ(u.toJson()["external-controller"], "127.0.0.1:9090");
}

// Lines that QuarnCore of this repository wrote (see capture_engine_lines.py).
TEST(EngineLinesTest, EveryLineReadsAndMatchesItsRecords) {
  // The build must define the source directory macro, since the capture is found relative to it.
  std::ifstream in(std::filesystem::path(QUARN_TEST_SOURCE_DIR) / "testdata" / "engine_lines.jsonl");
  ASSERT_TRUE(in);
  std::string line;
  int replies = 0, logs = 0;
  while (std::getline(in, line)) {
    // Parsing throws on malformed text, so even a blank line in the capture fails the test.
    auto r = ActionResult::fromJson(ordered_json::parse(line));
    ASSERT_TRUE(r) << line << ": " << r.error().toString();
    EXPECT_EQ(r->code, ResultType::success);
    // A pushed log is unwrapped in three steps: the outer result, the event in its data, and the
    // log in the event's data. The capture may hold no other event type, as the assert on the type
    // shows.
    if (r->isMessage()) {
      EXPECT_EQ(r->method, ActionMethod::message);
      auto e = CoreEvent::fromJson(r->data.value());
      ASSERT_TRUE(e) << line;
      ASSERT_EQ(e->type, enums::CoreEventType::log);
      auto log = Log::fromJson(e->data.value());
      ASSERT_TRUE(log) << line;
      EXPECT_FALSE(log->payload.empty());
      ++logs;
      continue;
    }
    ++replies;
    // isMessage is also false when the id is missing, so such a line would get this far; the
    // assert stops it before the id is dereferenced.
    ASSERT_TRUE(r->id);
    // Reply ids start with the method's wire name and "#", which ties the id to the method that
    // was read.
    EXPECT_TRUE(r->id->starts_with(std::string(enums::wireName(r->method)) + "#")) << line;
    const auto data = r->data.value();
    switch (r->method) {
      case ActionMethod::getTraffic:
      case ActionMethod::getTotalTraffic: {
        ASSERT_TRUE(data.is_string());
        // Traffic arrives as JSON text within a string, hence the second parse. The capture is
        // expected to hold zero figures.
        auto t = Traffic::fromJson(ordered_json::parse(data.get<std::string>()));
        ASSERT_TRUE(t) << line;
        EXPECT_EQ(*t, Traffic{});
        break;
      }
      case ActionMethod::deleteFile:
        EXPECT_TRUE(data.is_string());
        break;
      // Every remaining method must answer with a boolean; a new capture whose reply has another
      // kind of data needs its own case.
      default:
        EXPECT_TRUE(data.is_boolean()) << line;
    }
  }
  // These minimums keep an empty or cut-down capture from passing without checking anything.
  EXPECT_GE(replies, 8);
  EXPECT_GE(logs, 1);
}

TEST(GroupTest, ReadingAndSelection) {
  auto g = Group::fromJson(J(R"({"type":"URLTest","name":"auto","now":"B","extra":1,
      "all":[{"name":"A","type":"Shadowsocks"},{"name":"B","type":"Vmess","now":null}]})"));
  ASSERT_TRUE(g) << g.error().toString();
  EXPECT_EQ(g->all.size(), 2u);
  // A missing icon reads as an empty text, unlike now or testUrl, which can be unset.
  EXPECT_EQ(g->icon, "");
  // URLTest is a computed type, so the group's own "B" beats the proposed "A"; the Selector copy
  // below reverses that, and falls back to "B" when nothing is proposed.
  EXPECT_EQ(g->getCurrentSelectedName("A"), "B");
  const auto sel = common::copyWith(*g, [](Group& x) { x.type = enums::GroupType::Selector; });
  EXPECT_EQ(sel.getCurrentSelectedName("A"), "A");
  EXPECT_EQ(sel.getCurrentSelectedName(""), "B");
  EXPECT_EQ(common::copyWith(sel, [](Group& x) { x.now.reset(); }).getCurrentSelectedName(""), "");

  auto bare = Group::fromJson(J(R"({"type":"Selector","name":"s"})"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->all.empty());
  struct Case {
    const char* json;
  } bad[] = {{R"({"type":"select","name":"s"})"}, {R"({"type":"Selector"})"}, {R"({"type":"Selector","name":"s","all":["A"]})"},
             {R"({"type":"Selector","name":"s","all":[{"name":"A"}]})"}};
  // In order, these fail for a type that is not a wire name, a missing name, a member given as
  // bare text, and a member without its type.
  for (const auto& c : bad) EXPECT_FALSE(Group::fromJson(J(c.json))) << c.json;

  std::vector<Group> groups{*g, sel};
  // Both groups are named "auto", so comparing addresses proves that the first match is returned,
  // and that it is no copy.
  EXPECT_EQ(getGroup(groups, "auto"), &groups[0]);
  EXPECT_EQ(getGroup(groups, "none"), nullptr);
  EXPECT_TRUE(g->toString().starts_with("Group(type: GroupType.URLTest, all: [Proxy(name: A, type: Shadowsocks, now: null)"));
}

// The metadata object is the engine's own writer's output for a TCP connection.
constexpr const char* kTracker = R"({"id":"5f0c","upload":1024,"download":20480.7,
  "start":"2024-05-01T10:20:30.123456789+08:00","chains":["DIRECT"],"rule":"Match","rulePayload":"",
  "metadata":{"network":"tcp","type":"HTTP","sourceIP":"127.0.0.1","destinationIP":"","sourceGeoIP":null,
  "destinationGeoIP":null,"sourceIPASN":"","destinationIPASN":"","sourcePort":"51234","destinationPort":"443",
  "inboundIP":"","inboundPort":"0","inboundName":"","inboundUser":"","host":"example.com","dnsMode":"normal",
  "process":"","processPath":"","specialProxy":"","specialRules":"","remoteDestination":"","dscp":0,"sniffHost":""}})";

TEST(TrackerInfoTest, ReadsTheEngineRecord) {
  auto t = TrackerInfo::fromJson(J(kTracker));
  ASSERT_TRUE(t) << t.error().toString();
  // Fractions are cut off, not rounded: 20480.7 gives 20480.
  EXPECT_EQ(t->download, 20480);
  // 10:20:30 at +08:00 is 02:20:30 UTC, and the nanoseconds 123456789 keep their first six digits,
  // 123456.
  EXPECT_EQ(t->start.microsSinceEpoch(), 1714530030123456);
  EXPECT_EQ(t->metadata.sourcePort, "51234");
  EXPECT_EQ(t->metadata.destinationPort, "443");
  EXPECT_EQ(t->metadata.uid, 0);
  // The input holds null here, which reads as an empty list.
  EXPECT_TRUE(t->metadata.sourceGeoIP.empty());
  EXPECT_EQ(t->metadata.dnsMode, enums::DnsMode::normal);
  EXPECT_FALSE(t->downloadSpeed);
  // Writing and reading back must lose nothing, including the unset speeds.
  auto back = TrackerInfo::fromJson(t->toJson());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *t);

  // Each rejection starts from a fresh parse, so exactly one change can be its cause.
  auto j = J(kTracker);
  j.erase("chains");
  EXPECT_FALSE(TrackerInfo::fromJson(j));
  j = J(kTracker);
  j["start"] = "yesterday";
  EXPECT_FALSE(TrackerInfo::fromJson(j));
  j = J(kTracker);
  j["metadata"]["dnsMode"] = "other";
  EXPECT_FALSE(TrackerInfo::fromJson(j));
  j = J(kTracker);
  // List elements are checked too: a number among the texts fails the whole record.
  j["metadata"]["sourceGeoIP"] = ordered_json::array({1});
  EXPECT_FALSE(TrackerInfo::fromJson(j));
}

TEST(LogTest, ReadingStampsTheTimeOfReading) {
  auto l = Log::fromJson(J(R"({"LogLevel":"warning","Payload":"p","dateTime":"1999-01-01 00:00:00"})"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->logLevel, enums::LogLevel::warning);
  EXPECT_NE(l->dateTime, "1999-01-01 00:00:00");
  // The form "YYYY-MM-DD HH:MM:SS" has 10 + 1 + 8 = 19 characters.
  EXPECT_EQ(l->dateTime.size(), 19u);
  EXPECT_EQ(l->toString(), "Log(logLevel: LogLevel.warning, payload: p, dateTime: " + l->dateTime + ")");
  auto info = Log::fromJson(J(R"({"Payload":"x"})"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->logLevel, enums::LogLevel::info);
  // A missing level defaults to info, but an unknown one is an error.
  EXPECT_FALSE(Log::fromJson(J(R"({"LogLevel":"fatal"})")));
  EXPECT_EQ(Log::app("hi").logLevel, enums::LogLevel::info);
}

TEST(ProviderTest, Reading) {
  // Both spellings of the vehicle key are present; the table names "vehicle-type" as the JSON key.
  auto p = ExternalProvider::fromJson(J(R"({"name":"p1","type":"Proxy","vehicleType":"x","vehicle-type":"HTTP",
      "count":3.9,"update-at":"2024-05-01T10:20:30.5+00:00",
      "subscription-info":{"Upload":1.5,"Download":2,"Total":100}})"));
  ASSERT_TRUE(p) << p.error().toString();
  EXPECT_EQ(p->count, 3);
  EXPECT_FALSE(p->isUpdating);
  EXPECT_FALSE(p->path);
  // Upload 1.5 is cut to 1, and the missing Expire becomes 0.
  EXPECT_EQ(p->subscriptionInfo, (SubscriptionInfo{1, 2, 100, 0}));
  EXPECT_EQ(p->toJson()["subscription-info"].dump(), R"({"upload":1,"download":2,"total":100,"expire":0})");
  auto bare = ExternalProvider::fromJson(J(R"({"name":"p","type":"Rule","vehicle-type":"File","count":0,
      "update-at":"2024-05-01T10:20:30Z"})"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->subscriptionInfo);
  // Only update-at is missing compared with the record above, so this shows that it is required.
  EXPECT_FALSE(ExternalProvider::fromJson(J(R"({"name":"p","type":"Rule","vehicle-type":"File","count":0})")));
}

TEST(DelayTest, ReadingAndOrder) {
  auto d = Delay::fromJson(J(R"({"name":"a","url":"u"})"));
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->value);
  EXPECT_FALSE(Delay::fromJson(J(R"({"name":"a"})")));

  std::vector<DelayState> states;
  for (std::int64_t v : {120, 0, -1, 35, 0}) states.push_back({v, false});
  // The sort needs a strict "comes before", which compareTo gives as a negative result. The input
  // 120, 0, -1, 35, 0 must become 35, 120, 0, 0, -1.
  std::stable_sort(states.begin(), states.end(), [](const auto& a, const auto& b) { return a.compareTo(b) < 0; });
  std::vector<std::int64_t> order;
  for (const auto& s : states) order.push_back(s.delay);
  EXPECT_EQ(order, (std::vector<std::int64_t>{35, 120, 0, 0, -1}));
  // The states differ in group yet compare as 0, although operator== would call them unequal.
  EXPECT_EQ((DelayState{5, true}).compareTo({5, false}), 0);
  // Within the failed rank the smaller number still comes first, so -1 sorts after -5.
  EXPECT_GT((DelayState{-1, false}).compareTo({-5, false}), 0);
}

}  // namespace
}  // namespace app::models
