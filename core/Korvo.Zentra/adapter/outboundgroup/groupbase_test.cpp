/*
 * Checks how a group gathers and caches its members, counts dial failures and runs its URL test.
 * Fake providers and proxies feed each group: the tests change a provider's list, a proxy's test
 * result or a run of errors, and read back names, counters and error texts. Member and URL tests
 * go through a real select group, while failure tests use a small subclass that opens the
 * protected counting calls. That counting runs as a task, so the io_context has to be run before
 * the result is read.
 */
#include "adapter/outboundgroup/groupbase.h"

#include <gtest/gtest.h>

#include "adapter/outboundgroup/group_testing.h"
#include "adapter/outboundgroup/selector.h"
#include "common/net/socket/loopback.h"
#include "constant/metadata.h"

namespace zentra::adapter::outboundgroup {
namespace {

using constant::AdapterType;
using testing::FakeProvider;
using testing::FakeProxy;
using VT = constant::provider::VehicleType;

std::shared_ptr<FakeProxy> P(std::string name, AdapterType t = AdapterType::Socks5) {
  return std::make_shared<FakeProxy>(std::move(name), t);
}

std::vector<std::string> Names(const Members& m) {
  std::vector<std::string> out;
  for (const auto& p : *m) out.push_back(p->Name());
  return out;
}

// Option records spelled by the fields a case sets.
struct Opt {
  // Cases fill these by position, in the order filter, exclude, exclude type, providers, so
  // reordering the fields would change what the cases mean. `Make` leaves the failure window and
  // limit at 0, which selects their defaults.
  std::string filter, exclude, exclude_type;
  std::vector<ProxyProviderPtr> providers;
  GroupBaseOption Make() const {
    GroupBaseOption o;
    o.Name = "g";
    o.Type = AdapterType::Selector;
    o.Filter = filter;
    o.ExcludeFilter = exclude;
    o.ExcludeType = exclude_type;
    o.Providers = providers;
    return o;
  }
};

std::shared_ptr<Selector> Group(const Opt& opt) {
  GroupBaseOption o = opt.Make();
  config::GroupCommonOption common;
  common.Name = o.Name;
  auto base = GroupBase::Validate(std::move(o));
  EXPECT_TRUE(base) << base.error().Text();
  return std::make_shared<Selector>(common, std::move(*base));
}

TEST(GroupMembers, FiltersOrderByPatternThenPosition) {
  auto one = std::make_shared<FakeProvider>("one", std::vector<constant::ProxyPtr>{P("b1"), P("a1"), P("a2")});
  EXPECT_EQ(Names(Group(Opt{"a`b", "", "", {one}})->GetProxies(false)),
            (std::vector<std::string>{"a1", "a2", "b1"}));

  // The same name from two providers: kept twice without filters, once when
  // two patterns re-order across providers.
  auto x1 = std::make_shared<FakeProvider>("p1", std::vector<constant::ProxyPtr>{P("x")});
  auto x2 = std::make_shared<FakeProvider>("p2", std::vector<constant::ProxyPtr>{P("x")});
  EXPECT_EQ(Names(Group(Opt{"", "", "", {x1, x2}})->GetProxies(false)), (std::vector<std::string>{"x", "x"}));
  EXPECT_EQ(Names(Group(Opt{"x`^x$", "", "", {x1, x2}})->GetProxies(false)),
            (std::vector<std::string>{"x"}));

  // A group's own list is never narrowed by its filter; exclusions apply.
  auto own = std::make_shared<FakeProvider>("own", std::vector<constant::ProxyPtr>{P("zz"), P("a9")}, VT::Compatible);
  // zz does not match the filter `a`, yet it stays because the provider's vehicle is Compatible;
  // a9 matches the filter and still falls to `9$`.
  EXPECT_EQ(Names(Group(Opt{"a", "9$", "", {own}})->GetProxies(false)),
            (std::vector<std::string>{"zz"}));
}

TEST(GroupMembers, ExcludeTypeComparesKindTextsWithoutCase) {
  auto pd = std::make_shared<FakeProvider>(
      "pd", std::vector<constant::ProxyPtr>{P("s", AdapterType::Shadowsocks), P("v", AdapterType::Vmess),
                                            P("h", AdapterType::Http)});
  struct Case {
    std::string exclude;
    std::vector<std::string> want;
  };
  // The whole kind text has to match, so `ss` removes nothing. Pieces between bars are not
  // trimmed: ` Vmess` keeps its leading space, matches no kind, and v stays.
  for (const auto& c : {Case{"shadowsocks|VMESS", {"h"}}, Case{"ss", {"s", "v", "h"}},
                        Case{"http| Vmess", {"s", "v"}}}) {
    EXPECT_EQ(Names(Group(Opt{"", "", c.exclude, {pd}})->GetProxies(false)), c.want) << c.exclude;
  }
}

TEST(GroupMembers, NothingLeftIsCompatibleAndVersionsDriveTheCache) {
  auto pd = std::make_shared<FakeProvider>("pd", std::vector<constant::ProxyPtr>{P("a")});
  auto g = Group(Opt{"^b", "", "", {pd}});
  EXPECT_EQ(Names(g->GetProxies(false)), (std::vector<std::string>{"COMPATIBLE"}));
  EXPECT_EQ(g->Now(), "COMPATIBLE");

  auto first = g->GetProxies(true);
  // One touch in total: the earlier `GetProxies(false)` and `Now` left the provider alone.
  EXPECT_EQ(pd->Touches(), 1);
  pd->Replace({P("b2")});
  EXPECT_EQ(Names(g->GetProxies(false)), (std::vector<std::string>{"b2"}));
  // Without a version change the very same list comes back.
  EXPECT_EQ(g->GetProxies(false).get(), g->GetProxies(false).get());
}

TEST(GroupMembers, InvalidFilterPieceFailsTheGroup) {
  auto pd = std::make_shared<FakeProvider>("pd", std::vector<constant::ProxyPtr>{P("a")});
  // The first text has a good piece before the broken one, so one bad piece is enough to fail the
  // whole filter. The exclude filter is held to the same rule.
  for (std::string bad : {"ok`(unclosed", "(?<=a+)b("}) {
    auto r = GroupBase::Validate(Opt{bad, "", "", {pd}}.Make());
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().Text().find("invalid filter"), std::string::npos) << r.error().Text();
    EXPECT_FALSE(GroupBase::Validate(Opt{"", bad, "", {pd}}.Make()));
  }
}

// A fallback-style group that counts its failures like the real kinds.
class Counting final : public GroupBase {
 public:
  using GroupBase::GroupBase;
  // The lambda holds a reference to the group, which keeps it alive as long as the pending
  // callback. `shared_from_this` needs the group to be owned by a shared_ptr, as it is in
  // `ChecksAfter`.
  void Fail(const asio::any_io_executor& ex, AdapterType t, const Error& e) {
    auto self = std::static_pointer_cast<Counting>(shared_from_this());
    OnDialFailed(ex, t, e, [self] { return self->HealthCheck(); });
  }
  void Succeed() { OnDialSuccess(); }

 protected:
  void FillJSON(nlohmann::json&) const override {}
};

int ChecksAfter(const std::vector<std::pair<AdapterType, Error>>& failures, bool succeed_after_first = false) {
  auto pd = std::make_shared<FakeProvider>("pd", std::vector<constant::ProxyPtr>{P("a")});
  auto g = std::make_shared<Counting>(Opt{"", "", "", {pd}}.Make());
  asio::io_context io;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    g->Fail(io.get_executor(), failures[i].first, failures[i].second);
    io.run();  // each failure task ends before the next comes
    // A context that ran out of work is stopped, and without this the next `run` would return at
    // once.
    io.restart();
    if (i == 0 && succeed_after_first) g->Succeed();
  }
  return pd->Checks();
}

// The limit is the default of 5, within the default window of 5000 ms. Five failures with a
// success after the first leave a count of 4, which starts no check.
TEST(GroupFailures, FifthFailureInTheWindowChecksTheProviders) {
  const Error e("i/o timeout");
  std::vector<std::pair<AdapterType, Error>> four(4, {AdapterType::Socks5, e});
  EXPECT_EQ(ChecksAfter(four), 0);
  auto five = four;
  five.emplace_back(AdapterType::Socks5, e);
  EXPECT_EQ(ChecksAfter(five), 1);
  // A successful first write resets the count.
  EXPECT_EQ(ChecksAfter(five, true), 0);
  // A refused connection checks at once.
  EXPECT_EQ(ChecksAfter({{AdapterType::Http, Error("dial tcp: connection refused")}}), 1);
  // Built-ins and unsupported operations are never counted.
  std::vector<std::pair<AdapterType, Error>> ignored;
  for (auto t : {AdapterType::Direct, AdapterType::Reject, AdapterType::RejectDrop, AdapterType::Compatible,
                 AdapterType::Pass})
    ignored.emplace_back(t, Error("connection refused"));
  // The built-ins above carry the refused text that otherwise checks at once; these five would
  // reach the limit if `ErrNoSupport` were not recognised inside the longer error.
  for (int i = 0; i < 5; ++i) ignored.emplace_back(AdapterType::Socks5, Errorf("wrapped: {}", outbound::ErrNoSupport));
  EXPECT_EQ(ChecksAfter(ignored), 0);
}

TEST(GroupURLTest, NoAnswerIsAnErrorAndAnswersAreKeyedByName) {
  auto a = P("a"), b = P("b");
  // Only b is given a result, so a is missing from the map rather than listed with 0.
  b->SetTestResult(42);
  auto pd = std::make_shared<FakeProvider>("pd", std::vector<constant::ProxyPtr>{a, b});
  auto g = Group(Opt{"", "", "", {pd}});
  common::net::socket::RunTask([&](asio::any_io_executor) -> Task<void> {
    auto some = co_await g->URLTest(context::Context::Background(), "http://127.0.0.1:1/", {});
    // The `ASSERT_` macros of gtest expand to a plain `return`, which a coroutine may not contain,
    // so an `if` guards each use of the result.
    EXPECT_TRUE(some);
    if (some) { EXPECT_EQ(*some, (std::map<std::string, std::uint16_t>{{"b", 42}})); }
    b->SetTestResult(0);
    auto none = co_await g->URLTest(context::Context::Background(), "http://127.0.0.1:1/", {});
    EXPECT_FALSE(none);
    if (!none) { EXPECT_EQ(none.error().Text(), "get delay: all proxies timeout"); }
  });
}

}  // namespace
}  // namespace zentra::adapter::outboundgroup
