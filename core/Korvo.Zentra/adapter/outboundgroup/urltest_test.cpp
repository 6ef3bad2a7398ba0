/*
 * Drives the selector, url-test and fallback groups over fake members whose delays the tests set
 * by hand. A test builds three members behind one provider, makes a group over it, changes delays
 * or pins, and reads the choice back through Now() and the JSON form. Coroutine operations such as
 * Set and DialContext go through Drive(). No member needs a network.
 */
#include "adapter/outboundgroup/urltest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outboundgroup/group_testing.h"
#include "adapter/outboundgroup/selector.h"
#include "common/net/socket/loopback.h"
#include "constant/test_url.h"

namespace zentra::adapter::outboundgroup {
namespace {

using testing::FakeProvider;
using testing::FakeProxy;

// A member that was given no delay counts as dead in these tests, like one after SetDelay(0). The
// provider holds the same pointers as a, b and c, so a later SetDelay reaches a group already
// made. It must be declared after them, since its initialiser reads them.
struct Members3 {
  std::shared_ptr<FakeProxy> a = std::make_shared<FakeProxy>("a"), b = std::make_shared<FakeProxy>("b"),
                             c = std::make_shared<FakeProxy>("c");
  std::shared_ptr<FakeProvider> provider =
      std::make_shared<FakeProvider>("own", std::vector<constant::ProxyPtr>{a, b, c});
};

config::GroupCommonOption Common(std::string name = "g") {
  config::GroupCommonOption o;
  o.Name = std::move(name);
  o.URL = "http://127.0.0.1:9/t";
  o.ExpectedStatus = "*";
  return o;
}

nlohmann::json Json(const constant::ProxyAdapter& g) { return *g.MarshalJSON(); }

// A coroutine lambda reads its captures from the closure, not from a copy in its frame, so fn is
// held here while the task runs.
void Drive(std::function<Task<void>()> fn) {
  common::net::socket::RunTask([&](asio::any_io_executor) { return fn(); });
}

TEST(SelectorGroup, ChoiceByExactNameWithFallbackToTheFirst) {
  Members3 m;
  auto g = *NewSelector(Common(), {m.provider});
  EXPECT_EQ(g->Now(), "a");
  Drive([&]() -> Task<void> {
    auto wrong_case = co_await g->Set("B");
    EXPECT_FALSE(wrong_case);
    if (!wrong_case) { EXPECT_EQ(wrong_case.error().Text(), "proxy not exist"); }
    EXPECT_TRUE(co_await g->Set("b"));
  });
  EXPECT_EQ(g->Now(), "b");
  // A forced name no member bears falls back to the first member until a
  // member of that name arrives.
  g->ForceSet("d");
  EXPECT_EQ(g->Now(), "a");
  m.provider->Replace({m.a, std::make_shared<FakeProxy>("d")});
  EXPECT_EQ(g->Now(), "d");

  auto j = Json(*g);
  EXPECT_EQ(j["type"], "Selector");
  EXPECT_EQ(j["all"], (nlohmann::json{"a", "d"}));
  EXPECT_EQ(j["testUrl"], "http://127.0.0.1:9/t");
  auto defaulted = Common();
  defaulted.URL = constant::DefaultTestURL();
  // The default test URL is written as an empty text, unlike the entry's own URL above.
  EXPECT_EQ(Json(**NewSelector(defaulted, {m.provider}))["testUrl"], "");
}

TEST(SelectorGroup, DisableUdpWinsOverTheMember) {
  Members3 m;
  auto o = Common();
  EXPECT_TRUE((*NewSelector(o, {m.provider}))->SupportUDP());
  o.DisableUDP = true;
  EXPECT_FALSE((*NewSelector(o, {m.provider}))->SupportUDP());
}

TEST(URLTestGroup, ToleranceKeepsTheCurrentMemberUntilAnotherIsClearlyFaster) {
  struct Case {
    std::uint16_t tolerance, current, other;
    bool switches;
  };
  // The current member is b (not the first); c is the challenger.
  for (const auto& c : {Case{50, 120, 80, false}, Case{50, 120, 60, true},
                        // 16-bit wrap-around would switch here; the 32-bit sum does not.
                        Case{65500, 1000, 100, false}}) {
    Members3 m;
    // With a dead, b wins the first choice at 120 against 121 from second place; a current member
    // in first place would get no tolerance.
    m.a->SetDelay(0);
    m.b->SetDelay(c.current);
    m.c->SetDelay(c.current + 1);
    auto g = *NewURLTest(Common(), {m.provider}, c.tolerance);
    ASSERT_EQ(g->Now(), "b");
    m.c->SetDelay(c.other);
    g->ForceSet("");  // drops the stored choice
    // A switch needs a current delay above the other plus the tolerance: 120 stays against 80 + 50
    // = 130 and moves against 60 + 50 = 110. In the last case 65500 + 100 = 65600, which 16 bits
    // would cut to 64, below 1000.
    EXPECT_EQ(g->Now(), c.switches ? "c" : "b") << c.tolerance << " " << c.other;
  }
}

TEST(URLTestGroup, FirstMemberTiesDeadMembersAndTheTenSecondChoice) {
  Members3 m;
  m.a->SetDelay(100);
  m.b->SetDelay(90);
  auto g = *NewURLTest(Common(), {m.provider}, 50);
  // The current member in first position counts as absent: a strictly
  // faster member takes over even within the tolerance.
  m.b->SetDelay(0);
  EXPECT_EQ(g->Now(), "a");
  m.b->SetDelay(90);
  EXPECT_EQ(g->Now(), "a") << "the choice is reused";
  g->ForceSet("");
  // Tolerance alone would have kept a, as 100 is below 90 + 50 = 140.
  EXPECT_EQ(g->Now(), "b");

  Members3 none;
  EXPECT_EQ((*NewURLTest(Common(), {none.provider}))->Now(), "a");
  Members3 tie;
  tie.b->SetDelay(70);
  tie.c->SetDelay(70);
  // On equal delays the earlier member wins.
  EXPECT_EQ((*NewURLTest(Common(), {tie.provider}))->Now(), "b");
}

TEST(URLTestGroup, PinWinsOnlyWhileAlive) {
  Members3 m;
  m.a->SetDelay(10);
  m.c->SetDelay(300);
  auto g = *NewURLTest(Common(), {m.provider});
  Drive([&]() -> Task<void> { EXPECT_TRUE(co_await g->Set("c")); });
  EXPECT_EQ(g->Now(), "c");
  EXPECT_EQ(Json(*g)["fixed"], "c");
  m.c->SetDelay(0);
  // Pinning again also drops the stored choice, which would otherwise be reused for 10 s. The dead
  // pin is passed over but its name stays in "fixed", where the fallback group clears it.
  g->ForceSet("c");
  EXPECT_EQ(g->Now(), "a");
  EXPECT_EQ(Json(*g)["fixed"], "c");
}

TEST(FallbackGroup, FirstAliveAndPinsThatLetGoWhenDead) {
  Members3 m;
  m.b->SetDelay(50);
  m.c->SetDelay(50);
  auto g = *NewFallback(Common(), {m.provider});
  EXPECT_EQ(g->Now(), "b");
  // A pinned member stays until it dies, then the search goes on after it.
  m.a->SetDelay(5);
  Drive([&]() -> Task<void> { EXPECT_TRUE(co_await g->Set("b")); });
  EXPECT_EQ(g->Now(), "b");
  m.b->SetDelay(0);
  // The lookup does not return to a, although a is alive and earlier in the list.
  EXPECT_EQ(g->Now(), "c");
  EXPECT_EQ(Json(*g)["fixed"], "");
  // A pinned name no member bears stays, and the first member serves.
  g->ForceSet("zz");
  m.a->SetDelay(0);
  // c is still alive at 50, yet an unknown pinned name yields the first member, dead or not.
  EXPECT_EQ(g->Now(), "a");
  EXPECT_EQ(Json(*g)["fixed"], "zz");
  EXPECT_EQ(Json(*g)["type"], "Fallback");
}

TEST(FallbackGroup, PinningADeadMemberTestsItOnce) {
  Members3 m;
  auto g = *NewFallback(Common(), {m.provider});
  m.c->SetTestResult(33);
  Drive([&]() -> Task<void> { EXPECT_TRUE(co_await g->Set("c")); });
  EXPECT_EQ(m.c->Tests(), 1);
  EXPECT_EQ(g->Now(), "c");
  Drive([&]() -> Task<void> { EXPECT_TRUE(co_await g->Set("c")); });
  EXPECT_EQ(m.c->Tests(), 1) << "an alive member is not tested again";
}

TEST(FallbackGroup, DialFailuresReachTheProvidersCheck) {
  Members3 m;
  m.a->dial_error_ = Error("dial tcp 127.0.0.1:1: connection refused");
  auto g = *NewFallback(Common(), {m.provider});
  Drive([&]() -> Task<void> {
    constant::Metadata meta;
    // No member is alive, so the first one, a, is dialled and gives its error.
    auto c = co_await g->DialContext(context::Context::Background(), meta);
    EXPECT_FALSE(c);
  });
  EXPECT_EQ(m.provider->Checks(), 1);
}

}  // namespace
}  // namespace zentra::adapter::outboundgroup
