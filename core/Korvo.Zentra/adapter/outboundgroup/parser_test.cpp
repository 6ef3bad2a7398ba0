/*
 * Runs ParseProxyGroup on short YAML maps against small tables of fake proxies and providers, then
 * checks the error text, the group's JSON record or the provider table. Parsing writes the group's
 * own provider into the table, so tests that share one Tables object must give their groups
 * different names. The default test URL is global to the process, and the test that changes it
 * puts it back.
 */
#include "adapter/outboundgroup/parser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outboundgroup/group_testing.h"
#include "adapter/outboundgroup/urltest.h"
#include "adapter/provider/compatible.h"
#include "constant/test_url.h"

namespace zentra::adapter::outboundgroup {
namespace {

using testing::FakeProvider;
using testing::FakeProxy;

// The tables start with one subscription-like provider, "sub", holding s1. COMPATIBLE is in the
// proxy table but not in all_proxies, so include-all reaches it only as the fallback for an empty
// list.
struct Tables {
  ProxyTable proxies;
  ProviderTable providers;
  std::vector<std::string> all_proxies{"p1", "p2", "q1"};
  std::vector<std::string> all_providers{"sub"};
  Tables() {
    for (const auto& n : {"p1", "p2", "q1", "COMPATIBLE"}) proxies[n] = std::make_shared<FakeProxy>(n);
    auto sub = std::make_shared<FakeProvider>("sub", std::vector<constant::ProxyPtr>{std::make_shared<FakeProxy>("s1")});
    sub->url_ = "http://127.0.0.1:9/sub";
    providers["sub"] = sub;
  }
  Result<constant::ProxyAdapterPtr> Parse(const std::string& yaml) {
    auto v = common::value::ParseYAML(yaml);
    EXPECT_TRUE(v) << yaml;
    return ParseProxyGroup(*v->Get<common::value::Map>(), proxies, providers, all_proxies, all_providers);
  }
  // A failed parse is reported and yields a null JSON value, so the calling test can go on.
  nlohmann::json Json(const std::string& yaml) {
    auto g = Parse(yaml);
    EXPECT_TRUE(g) << yaml << ": " << g.error().Text();
    return g ? *(*g)->MarshalJSON() : nlohmann::json();
  }
};

TEST(GroupParser, ErrorsAsTheConfigurationReadsThem) {
  struct Case {
    std::string yaml, error;
  };
  // Each text is a prefix, because an invalid filter is followed by the regex library's own
  // message. Errors met before the name is known, and those for the type and strategy, carry no
  // "g: ".
  const Case cases[] = {
      {"{type: select, proxies: [p1]}", "format error"},
      {"{name: g, proxies: [p1]}", "format error"},
      {"{name: g, type: url-test, interval: often, proxies: [p1]}", "format error"},
      {"{name: g, type: select}", "g: `use` or `proxies` missing"},
      {"{name: g, type: select, proxies: [p1], expected-status: '2x'}", "g: intRanges error"},
      {"{name: g, type: select, use: [nope]}", "g: 'nope' not found"},
      {"{name: g, type: select, proxies: [nope]}", "g: 'nope' not found"},
      {"{name: sub, type: select, proxies: [p1]}", "sub: duplicate provider name"},
      {"{name: g, type: Select, proxies: [p1]}", "unsupported type: Select"},
      {"{name: g, type: load-balance, proxies: [p1], strategy: Round-Robin}", "unsupported strategy: Round-Robin"},
      {"{name: g, type: select, proxies: [p1], filter: 'a`(b'}", "g: invalid filter `(b`: "},
      {"{name: g, type: load-balance, proxies: [p1], filter: '(b'}", "g: invalid filter `(b`: "},
      {"{name: g, type: select, include-all-proxies: true, filter: '(x'}", "g: invalid filter `(x`: "},
  };
  for (const auto& c : cases) {
    // Fresh tables for each case: the "Select" case, for one, enters "g" as a provider before its
    // type is rejected, and the next case named g would then report a duplicate.
    Tables t;
    auto g = t.Parse(c.yaml);
    ASSERT_FALSE(g) << c.yaml;
    EXPECT_TRUE(g.error().Text().starts_with(c.error)) << c.yaml << " gave: " << g.error().Text();
  }
  // A group's own provider cannot be used by another group.
  Tables t;
  // Succeeds and leaves a compatible provider named "own" in the table, which the next group then
  // tries to use.
  ASSERT_TRUE(t.Parse("{name: own, type: select, proxies: [p1]}"));
  auto g = t.Parse("{name: g, type: select, use: [own]}");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), "g: proxy group own can't contains in `use`");
}

TEST(GroupParser, IncludeAllAndTheirFilters) {
  Tables t;
  // Two patterns that both match p1 list it twice; the group's own list is
  // not narrowed again by the filter.
  EXPECT_EQ(t.Json("{name: a, type: select, include-all-proxies: true, filter: 'p`1'}")["all"],
            (nlohmann::json{"p1", "p1", "p2", "q1"}));
  Tables empty;
  // No configured proxies means nothing to include, so the list falls back to COMPATIBLE.
  empty.all_proxies.clear();
  EXPECT_EQ(empty.Json("{name: b, type: select, include-all-proxies: true}")["all"], (nlohmann::json{"COMPATIBLE"}));
  Tables all;
  all.providers["other"] = std::make_shared<FakeProvider>(
      "other", std::vector<constant::ProxyPtr>{std::make_shared<FakeProxy>("o1")});
  all.all_providers = {"other", "sub"};
  // Own proxies come first, then the providers in the order of all_providers; the configured `use`
  // is replaced, so s1 appears once.
  EXPECT_EQ(all.Json("{name: c, type: select, include-all: true, use: [sub]}")["all"],
            (nlohmann::json{"p1", "p2", "q1", "o1", "s1"}));
}

TEST(GroupParser, TestUrlsIntervalsAndTheOwnProvider) {
  Tables t;
  constant::SetDefaultTestURL("http://127.0.0.1:9/default");
  // A blank expected status parses, is trimmed to nothing and is shown as "*".
  auto j = t.Json("{name: u, type: url-test, proxies: [p1], expected-status: '  '}");
  EXPECT_EQ(j["testUrl"], "http://127.0.0.1:9/default");
  EXPECT_EQ(j["expectedStatus"], "*");
  // The cast shows that the entry made under the group's name is the group's own provider.
  auto own = std::dynamic_pointer_cast<provider::CompatibleProvider>(t.providers.at("u"));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Checker()->Interval(), 300u);
  ASSERT_TRUE(t.Parse("{name: s, type: select, proxies: [p1]}"));
  // Select keeps an interval of 0, while url-test above was raised to 300.
  EXPECT_EQ(std::dynamic_pointer_cast<provider::CompatibleProvider>(t.providers.at("s"))->Checker()->Interval(), 0u);

  // "use" without "url" takes the first provider URL; with one, registers it.
  EXPECT_EQ(t.Json("{name: f, type: fallback, use: [sub]}")["testUrl"], "http://127.0.0.1:9/sub");
  ASSERT_TRUE(t.Parse("{name: f2, type: fallback, use: [sub], url: 'http://127.0.0.1:9/f', filter: s, interval: 60}"));
  auto sub = std::static_pointer_cast<FakeProvider>(t.providers.at("sub"));
  // The fake joins the URL, filter and interval it was given with spaces.
  EXPECT_EQ(sub->Registered(), (std::vector<std::string>{"http://127.0.0.1:9/f s 60"}));
  // Later tests in this process would otherwise see the changed default.
  constant::SetDefaultTestURL(std::string(constant::kBuiltinTestURL));
}

TEST(GroupParser, ToleranceIsTakenOnlyFromAnInteger) {
  Tables t;
  t.proxies["p1"] = std::make_shared<FakeProxy>("p1");
  auto fast = std::static_pointer_cast<FakeProxy>(t.proxies["p1"]);
  auto slow = std::static_pointer_cast<FakeProxy>(t.proxies["p2"]);
  // The quoted tolerance is a string and therefore counts as 0.
  for (const auto& [tolerance, stays] : {std::pair{"100", true}, std::pair{"'100'", false}}) {
    fast->SetDelay(500);
    slow->SetDelay(600);
    // The names t1 and t2 differ because both groups enter the same provider table.
    auto g = t.Parse("{name: t" + std::string(stays ? "1" : "2") + ", type: url-test, proxies: [p2, p1], tolerance: " +
                     tolerance + "}");
    ASSERT_TRUE(g) << g.error().Text();
    auto group = std::static_pointer_cast<URLTestGroup>(*g);
    // p1 becomes current (it is not the first member), then p2 gets faster
    // by less than the tolerance.
    EXPECT_EQ(group->Now(), "p1");
    slow->SetDelay(450);
    // Pins nothing, but drops the briefly reused choice so that the next Now() compares the delays
    // again.
    group->ForceSet("");
    // p1 has 500 and p2 now 450. With tolerance 100, 500 is not above 550 and p1 stays; with 0,
    // 500 is above 450 and p2 takes over.
    EXPECT_EQ(group->Now(), stays ? "p1" : "p2") << tolerance;
  }
}

}  // namespace
}  // namespace zentra::adapter::outboundgroup
