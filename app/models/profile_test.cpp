/*
 * Checks the profile records from the outside: which JSON is accepted, what defaults fill the
 * gaps, and that a written profile reads back equal. Further tests cover equality and hashing of
 * the collections, copying with a change, the choice of running rules and the refresh decision.
 * The JSON cases go through Profile::fromJson or OverrideRule::fromJson, while the logic tests set
 * the members directly and need no JSON.
 */
#include "app/models/profile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>

#include "app/common/base/copy_with.h"
#include "app/testing/json.h"

namespace app::models {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

using ::app::testing::J;

TEST(ProfileTest, MinimalObjectGetsTheDefaults) {
  // The duration travels as whole microseconds: 86400000000 is 86400 seconds, or 24 hours. These
  // two keys are the least a profile can be read from.
  auto p = Profile::fromJson(J(R"({"id": "a", "autoUpdateDuration": 86400000000})"));
  ASSERT_TRUE(p) << p.error().toString();
  EXPECT_EQ(p->autoUpdateDuration, 24h);
  EXPECT_FALSE(p->label);
  EXPECT_FALSE(p->currentGroupName);
  EXPECT_FALSE(p->lastUpdateDate);
  EXPECT_FALSE(p->subscriptionInfo);
  EXPECT_EQ(p->url, "");
  EXPECT_TRUE(p->autoUpdate);
  EXPECT_TRUE(p->selectedMap.empty());
  EXPECT_TRUE(p->unfoldSet.empty());
  EXPECT_EQ(p->overrideData, OverrideData{});
  // Compares the exact text, so both the key order and the writing of absent values as null are
  // part of the contract. Moving an entry in the field table breaks this check.
  EXPECT_EQ(p->toJson().dump(),
            R"({"id":"a","label":null,"currentGroupName":null,"url":"","lastUpdateDate":null,)"
            R"("autoUpdateDuration":86400000000,"subscriptionInfo":null,"autoUpdate":true,"selectedMap":{},)"
            R"("unfoldSet":[],"overrideData":{"enable":false,"rule":{"type":"added","overrideRules":[],"addedRules":[]}}})");
  EXPECT_TRUE(p->toString().starts_with("Profile(id: a, label: null"));
}

// Unlike the plan readers, this one does not turn texts into numbers: "1" as a duration or "5" as
// an upload figure fails the whole profile. A bad value deep inside a nested record or list fails
// it too.
TEST(ProfileTest, ReadingRules) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"id": "a"})", false},
      {R"({"id": "a", "autoUpdateDuration": "1"})", false},
      {R"({"autoUpdateDuration": 1})", false},
      {R"({"id": "a", "autoUpdateDuration": 1, "selectedMap": {"GLOBAL": 1}})", false},
      {R"({"id": "a", "autoUpdateDuration": 1, "selectedMap": {"GLOBAL": "DIRECT"}})", true},
      {R"({"id": "a", "autoUpdateDuration": 1, "subscriptionInfo": {}})", true},
      {R"({"id": "a", "autoUpdateDuration": 1, "subscriptionInfo": {"upload": "5"}})", false},
      {R"({"id": "a", "autoUpdateDuration": 1, "lastUpdateDate": "not a date"})", false},
      {R"({"id": "a", "autoUpdateDuration": 1, "lastUpdateDate": 5})", false},
      {R"({"id": "a", "autoUpdateDuration": 1, "label": 5})", false},
      {R"({"id": "a", "autoUpdateDuration": 1, "url": null, "autoUpdate": null, "overrideData": null})", true},
      {R"({"id": "a", "autoUpdateDuration": 1, "overrideData": {"rule": {"addedRules": [{"id": "1"}]}}})", false},
      {R"({"id": "a", "autoUpdateDuration": 1, "overrideData": {"rule": {"addedRules": ["x"]}}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Profile::fromJson(J(c.json)).has_value(), c.ok) << c.json;

  // The fraction of a microsecond is cut off, giving 1500000 microseconds or 1500 ms. The repeated
  // "b" is dropped and the first one keeps its place.
  auto p = Profile::fromJson(J(R"({"id": "a", "autoUpdateDuration": 1500000.9, "unfoldSet": ["b", "a", "b"]})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->autoUpdateDuration, 1500ms);
  EXPECT_EQ(p->toJson()["unfoldSet"].dump(), R"(["b","a"])");
}

TEST(ProfileTest, UnknownOverrideTypeFailsWithItsMessage) {
  auto r = OverrideRule::fromJson(J(R"({"type": "replace"})"));
  ASSERT_FALSE(r);
  // The message lists the accepted names, so adding or renaming an override type changes this
  // text.
  EXPECT_EQ(r.error().message, "`replace` is not one of the supported values: override, added");
  EXPECT_EQ(r.error().path, "type");
}

TEST(ProfileTest, FullRecordRoundTrips) {
  // Fixes the local zone so that the conversion to UTC below has a known result. In this notation
  // the sign is reversed: CET-1 is one hour ahead of UTC, with no summer time. The setting applies
  // to the whole process and is not restored, so tests that run later see it as well.
  setenv("TZ", "CET-1", 1);
  tzset();
  auto p = Profile::fromJson(J(R"({
    "id": "data", "label": "Subscription", "currentGroupName": "Proxy", "url": "https://example.com/sub",
    "lastUpdateDate": "2024-05-01T10:20:30.123456", "autoUpdateDuration": 86400000000,
    "subscriptionInfo": {"upload": 1, "download": 2.7, "total": 3, "expire": 1714521600},
    "autoUpdate": false, "selectedMap": {"Proxy": "node 1", "GLOBAL": "DIRECT"}, "unfoldSet": ["Proxy"],
    "overrideData": {"enable": true, "rule": {"type": "override",
      "overrideRules": [{"id": "1", "value": "MATCH,DIRECT"}], "addedRules": [{"id": "2", "value": "DOMAIN,a.com,Proxy"}]}}
  })"));
  ASSERT_TRUE(p) << p.error().toString();
  // The fractional figure 2.7 is cut to 2, not rounded to 3.
  EXPECT_EQ(p->subscriptionInfo->download, 2);
  EXPECT_EQ(p->lastUpdateDate->toIso8601(), "2024-05-01T10:20:30.123456");
  EXPECT_EQ(p->overrideData.runningRule(), std::vector<std::string>{"MATCH,DIRECT"});
  EXPECT_EQ(Profile::fromJson(p->toJson()), p);

  auto utc = common::copyWith(*p, [](Profile& x) { x.lastUpdateDate = x.lastUpdateDate->toUtc(); });
  // Both dates name the same instant, yet the profiles differ, because a local and a UTC date do
  // not compare equal here.
  EXPECT_NE(utc, *p);
  // 10:20:30 local time less the one hour of CET-1 is 09:20:30, and the Z marks it as UTC.
  EXPECT_EQ(utc.toJson()["lastUpdateDate"], "2024-05-01T09:20:30.123456Z");
  EXPECT_EQ(Profile::fromJson(utc.toJson()), utc);
}

// A fraction is written with three digits, or with six when there are microseconds to keep. A text
// with an offset is stored as UTC: 10:20:30 at +02:00 becomes 08:20:30 with a Z. A text without a
// zone stays without one.
TEST(ProfileTest, UpdateDateTextForms) {
  struct Case {
    const char* read;
    const char* written;
  } cases[] = {
      {"2024-05-01T10:20:30.000", "2024-05-01T10:20:30.000"},
      {"2024-05-01T10:20:30.5", "2024-05-01T10:20:30.500"},
      {"2024-05-01T10:20:30.000001", "2024-05-01T10:20:30.000001"},
      {"2024-05-01T10:20:30.000Z", "2024-05-01T10:20:30.000Z"},
      {"2024-05-01T10:20:30+02:00", "2024-05-01T08:20:30.000Z"},
  };
  for (const auto& c : cases) {
    auto j = J(R"({"id": "a", "autoUpdateDuration": 1})");
    j["lastUpdateDate"] = c.read;
    auto p = Profile::fromJson(j);
    ASSERT_TRUE(p) << c.read << ": " << p.error().toString();
    EXPECT_EQ(p->toJson()["lastUpdateDate"], c.written) << c.read;
    // The written form must read back to the same profile, even where it differs from the text
    // first read.
    EXPECT_EQ(Profile::fromJson(p->toJson()), p) << c.read;
  }
}

// Both collections remember insertion order for writing, but equality ignores it. The hash has to
// ignore it too, since equal profiles must have equal hashes.
TEST(ProfileTest, CollectionOrderDoesNotMatter) {
  Profile a;
  a.id = "a";
  a.selectedMap = {{"x", "1"}, {"y", "2"}};
  a.unfoldSet = {"p", "q"};
  Profile b = a;
  b.selectedMap = {{"y", "2"}, {"x", "1"}};
  b.unfoldSet = {"q", "p"};
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  b.unfoldSet.insert("r");
  EXPECT_NE(a, b);
}

// Setting an optional member to nullopt in the copy must really clear it, and not be taken as "no
// change"; the members left alone carry over.
TEST(ProfileTest, CopyClearsOrKeepsFields) {
  Profile p;
  p.id = "a";
  p.label = "mine";
  p.url = "https://example.com";
  const auto cleared = common::copyWith(p, [](Profile& x) { x.label = std::nullopt; });
  EXPECT_FALSE(cleared.label);
  EXPECT_EQ(cleared.url, p.url);
}

TEST(ProfileTest, RunningRuleFollowsTheSwitchAndType) {
  OverrideData d;
  d.rule.addedRules = {{"1", "A"}, {"2", "B"}};
  d.rule.overrideRules = {{"3", "C"}};
  // The switch is still off, so the filled lists must not show.
  EXPECT_TRUE(d.runningRule().empty());
  d.enable = true;
  EXPECT_EQ(d.runningRule(), (std::vector<std::string>{"A", "B"}));
  // Changing the type alone swaps the active list; the added rules stay stored but are no longer
  // returned.
  d.rule.type = enums::OverrideRuleType::override;
  EXPECT_EQ(d.runningRule(), std::vector<std::string>{"C"});
}

TEST(ProfileTest, AutoUpdateIsDueAfterItsInterval) {
  Profile p;
  p.id = "a";
  p.url = "https://example.com";
  p.autoUpdateDuration = 1h;
  // Ten hours in microseconds, a fixed clock that leaves room to step back two hours below.
  const common::DateTime now(10LL * 3600 * 1000000, false);
  // No update date has been set yet, which counts as due.
  EXPECT_TRUE(p.needsAutoUpdate(now));
  p.lastUpdateDate = common::DateTime(now.microsSinceEpoch() - 30LL * 60 * 1000000, false);
  EXPECT_FALSE(p.needsAutoUpdate(now));
  p.lastUpdateDate = common::DateTime(now.microsSinceEpoch() - 2LL * 3600 * 1000000, false);
  EXPECT_TRUE(p.needsAutoUpdate(now));
  // The same overdue profile stops being due once it has no address to fetch from.
  p.url.clear();
  EXPECT_FALSE(p.needsAutoUpdate(now));
}

}  // namespace
}  // namespace app::models
