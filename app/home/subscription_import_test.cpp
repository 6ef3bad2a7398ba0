/*
 * Exercises the import rules as plain function calls, with a fixed time and no event loop or host
 * callbacks. Small builders fill in only the fields a case needs, and the table of situations
 * sends each row through planImport against one panel host. The remaining tests cover the status
 * texts, the defaults of a new profile, the address move and the choice of nodes for the delay
 * test.
 */
#include "app/home/subscription_import.h"

#include <gtest/gtest.h>

namespace app::home {
namespace {

using ImportKind = ImportPlan::Kind;
// In microseconds, the unit of planImport and of lastUpdateDate.
constexpr std::int64_t kImportHour = 3600LL * 1000 * 1000;
constexpr std::int64_t kImportNow = 1'800'000'000LL * 1000 * 1000;

// The default address carries both a query and a fragment, so a move that lost either would show
// in the plan's URL. Pass an empty string or nullopt for a record without a usable address.
models::SubscribeInfo record(std::int64_t planId, std::optional<std::int64_t> expiredAt,
                             std::optional<std::string> url = "https://old.example.test/api/v1/client/subscribe?token=abc#x") {
  models::SubscribeInfo info;
  info.plan.id = planId;
  info.expiredAt = expiredAt;
  info.subscribeUrl = std::move(url);
  return info;
}

// Without updatedMicros the profile has no update date at all, which planImport treats like one
// that is a day old or more.
models::Profile profile(std::string id, std::string url, std::optional<std::int64_t> updatedMicros = std::nullopt) {
  models::Profile p;
  p.id = std::move(id);
  p.url = std::move(url);
  if (updatedMicros) p.lastUpdateDate = common::DateTime(*updatedMicros, true);
  return p;
}

TEST(SubscriptionStatusTest, StatusOfTheRecord) {
  // The status works in seconds, so the microsecond constant is divided down to 1,800,000,000.
  const std::int64_t now = kImportNow / 1000000;
  EXPECT_EQ(SubscriptionStatus{}, (SubscriptionStatus{false, "正在检查订阅..."}));
  EXPECT_EQ(SubscriptionStatus::of(record(3, now + 10), now), SubscriptionStatus::valid());
  EXPECT_EQ(SubscriptionStatus::of(record(3, std::nullopt), now), SubscriptionStatus::valid());  // never expires
  EXPECT_EQ(SubscriptionStatus::of(record(3, now), now), SubscriptionStatus::valid());          // expiry not before now
  const std::string expired = "Your subscription package has expired, please renew after use";
  const std::string noPlan = "You currently do not have a valid subscription package, please purchase after use";
  // One second past the expiry is enough: the boundary lies between now, still valid above, and
  // now - 1.
  EXPECT_EQ(SubscriptionStatus::of(record(3, now - 1), now).message, expired);
  EXPECT_EQ(SubscriptionStatus::of(record(0, now - 1), now).message, expired);  // expired without a plan
  EXPECT_EQ(SubscriptionStatus::of(record(0, std::nullopt), now).message, noPlan);
  EXPECT_FALSE(SubscriptionStatus::of(record(0, std::nullopt), now).isValid);
}

TEST(SubscriptionImportTest, PlanForEachSituation) {
  const std::optional<std::string> panel = "https://panel.example.test:8443";
  // Scheme, host and port come from the panel; path, query and fragment come from the address that
  // `record` gives by default.
  const std::string moved = "https://panel.example.test:8443/api/v1/client/subscribe?token=abc#x";
  // Takes the time first and the URL second, the reverse of `profile`.
  const auto data = [&](std::optional<std::int64_t> at, std::string url) { return profile("data", std::move(url), at); };
  const models::Profile own = profile("mine", "https://own.example.test/sub");
  const models::Profile local = profile("file", "");
  struct Case {
    const char* name;
    bool valid;
    models::SubscribeInfo info;
    std::vector<models::Profile> profiles;
    ImportKind kind;
    // Defaults to false so that only the row with a changed host has to spell it out.
    bool moved = false;
  };
  // Ages are set against kImportNow: 23 h comes to 0 whole days, 25 h to 1, and 48 h ahead to -2,
  // which is below 1 and so fresh. The changed host is paired with an age of 25 h because a fresh
  // profile returns before the URLs are compared.
  const std::vector<Case> cases = {
      {"invalid with data", false, record(0, {}), {own, data(kImportNow, moved)}, ImportKind::removeData},
      {"invalid, no URL profile", false, record(0, {}), {local}, ImportKind::nothing},
      {"valid, empty address, own URL profile", true, record(1, {}, ""), {own}, ImportKind::reapplyOnly},
      {"valid, absent address, none", true, record(1, {}, std::nullopt), {local}, ImportKind::nothing},
      {"first import", true, record(1, {}), {local}, ImportKind::create},
      {"data without URL is replaced", true, record(1, {}), {data(kImportNow, "")}, ImportKind::create},
      {"23 h old", true, record(1, {}), {data(kImportNow - 23 * kImportHour, moved)}, ImportKind::reapplyAndTest},
      {"updated in the future", true, record(1, {}), {data(kImportNow + 48 * kImportHour, moved)}, ImportKind::reapplyAndTest},
      {"25 h old", true, record(1, {}), {data(kImportNow - 25 * kImportHour, moved)}, ImportKind::update},
      {"never updated", true, record(1, {}), {data(std::nullopt, moved)}, ImportKind::update},
      {"panel host changed", true, record(1, {}), {data(kImportNow - 25 * kImportHour, "https://old.example.test/s?token=abc")},
       ImportKind::update, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ImportPlan plan = planImport(c.valid, c.info, c.profiles, panel, kImportNow);
    EXPECT_EQ(plan.kind, c.kind);
    EXPECT_EQ(plan.moved, c.moved);
    // The kinds chosen before the address is worked out leave url and profile empty, so these
    // checks would fail for them.
    if (c.kind == ImportKind::create || c.kind == ImportKind::update) {
      EXPECT_EQ(plan.url, moved);
      // Must be an ASSERT, since the next lines dereference the profile.
      ASSERT_TRUE(plan.profile);
      EXPECT_EQ(plan.profile->url, moved);
      EXPECT_EQ(plan.profile->id, "data");
    }
  }
}

TEST(SubscriptionImportTest, NewProfileAndAddressWithoutPanelHost) {
  const models::Profile p = newSubscriptionProfile("https://a.test/s?token=1");
  EXPECT_EQ(p.id, "data");
  EXPECT_TRUE(p.autoUpdate);
  EXPECT_EQ(p.autoUpdateDuration, std::chrono::seconds(86400));
  EXPECT_FALSE(p.overrideData.enable);
  // The rule list, the selected map and the label are not set by newSubscriptionProfile; these
  // checks pin their defaults.
  EXPECT_TRUE(p.overrideData.rule.addedRules.empty());
  EXPECT_TRUE(p.selectedMap.empty());
  EXPECT_FALSE(p.label);
  EXPECT_EQ(subscriptionAddress("https://a.test/s?token=1", std::nullopt), "https://a.test/s?token=1");
  // A panel host that is not a usable address leaves the received one unchanged, just as a missing
  // host does.
  EXPECT_EQ(subscriptionAddress("https://a.test/s?token=1", "no host"), "https://a.test/s?token=1");
  EXPECT_EQ(subscriptionAddress("https://a.test/s?token=1", "http://127.0.0.1:9000"), "http://127.0.0.1:9000/s?token=1");
}

TEST(SubscriptionImportTest, DelayTargetsAreDistinctNamesInOrder) {
  const auto group = [](std::string name, std::vector<std::string> members, std::optional<std::string> url) {
    models::Group g;
    g.name = std::move(name);
    for (auto& m : members) g.all.push_back(models::Proxy{std::move(m), "Shadowsocks", std::nullopt});
    g.testUrl = std::move(url);
    return g;
  };
  // The first group has a URL but no members, so it is passed over; "auto" has no URL, so "select"
  // supplies it and "more" comes too late. Names repeated in "select" are dropped, which leaves us
  // as its only addition, and sg follows.
  const DelayTargets t = delayTargets({group("empty", {}, "http://127.0.0.1:1/skipped"),
                                       group("auto", {"hk", "jp"}, std::nullopt),
                                       group("select", {"jp", "us", "hk"}, "http://127.0.0.1:2/t"),
                                       group("more", {"sg"}, "http://127.0.0.1:3/t")});
  EXPECT_EQ(t.names, (std::vector<std::string>{"hk", "jp", "us", "sg"}));
  EXPECT_EQ(t.testUrl, "http://127.0.0.1:2/t");
  EXPECT_TRUE(delayTargets({}).names.empty());
}

}  // namespace
}  // namespace app::home
