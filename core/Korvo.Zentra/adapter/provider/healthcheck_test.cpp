/*
 * Drives HealthCheck with fake proxies and judges a run by how many URL tests the fakes counted,
 * not by delays. The helpers build the fakes, pass them on as a ProxyPtr list and add up their
 * counters; a test keeps handles to the same objects that the check uses. Checks run inside Drive,
 * and the totals are read once it has returned.
 */
#include "adapter/provider/healthcheck.h"

#include <gtest/gtest.h>

#include "adapter/outboundgroup/group_testing.h"
#include "common/net/socket/loopback.h"

namespace zentra::adapter::provider {
namespace {

using outboundgroup::testing::FakeProxy;

std::vector<std::shared_ptr<FakeProxy>> Proxies(int n, const std::string& prefix = "p") {
  std::vector<std::shared_ptr<FakeProxy>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_shared<FakeProxy>(prefix + std::to_string(i)));
  return out;
}

std::vector<constant::ProxyPtr> AsList(const std::vector<std::shared_ptr<FakeProxy>>& v) {
  return {v.begin(), v.end()};
}

int TotalTests(const std::vector<std::shared_ptr<FakeProxy>>& v) {
  int n = 0;
  for (const auto& p : v) n += p->Tests();
  return n;
}

// `fn` holds the coroutine lambda for the whole run. A lambda coroutine reads its captures through
// the closure object, so the closure must outlive every suspension.
void Drive(std::function<Task<void>()> fn) {
  common::net::socket::RunTask([&](asio::any_io_executor) { return fn(); });
}

TEST(HealthCheck, TenTestsAtOnceOverEveryUrl) {
  auto proxies = Proxies(25);
  auto hc = HealthCheck::New(AsList(proxies), "http://127.0.0.1:9/a", 0, 0, true, {});
  hc->RegisterHealthCheckTask("http://127.0.0.1:9/b", {}, "", 300);
  Drive([&]() -> Task<void> { co_await hc->Check(); });
  // 25 proxies times 2 URLs, the provider's own and the registered one.
  EXPECT_EQ(TotalTests(proxies), 50);
  EXPECT_LE(hc->PeakConcurrency(), kHealthCheckConcurrency);
  EXPECT_GT(hc->PeakConcurrency(), 1u);
  EXPECT_EQ(hc->Interval(), 300u) << "a provider without timed checks takes the group's interval";
}

TEST(HealthCheck, OverlappingAndRecentChecksShareOneRun) {
  auto proxies = Proxies(3);
  auto hc = HealthCheck::New(AsList(proxies), "http://127.0.0.1:9/a", 0, 0, true, {});
  Drive([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // The detached check and the awaited one below overlap; whichever starts the run, the other
    // shares it.
    asio::co_spawn(ex, hc->Check(), asio::detached);
    co_await hc->Check();  // joins the one in flight
    co_await hc->Check();  // within 1 s of its end
  });
  // Three calls but one run over three proxies; separate runs would count 9.
  EXPECT_EQ(TotalTests(proxies), 3);
}

TEST(HealthCheck, RegistrationsOfOneUrlJoinTheirFilters) {
  auto a = Proxies(2, "a"), b = Proxies(2, "b"), c = Proxies(2, "c");
  std::vector<constant::ProxyPtr> all;
  for (auto* v : {&a, &b, &c}) all.insert(all.end(), v->begin(), v->end());
  auto hc = HealthCheck::New(all, "", 0, 0, true, {});
  // A URL of blanks registers nothing, even with a filter.
  hc->RegisterHealthCheckTask("  ", {}, "x", 60);
  EXPECT_TRUE(hc->ExtraFilters().empty());
  hc->RegisterHealthCheckTask("http://127.0.0.1:9/g", {}, "^a", 60);
  // The filter text is split at the backquote, pieces are trimmed and the blank one is dropped,
  // which leaves "^b".
  hc->RegisterHealthCheckTask("http://127.0.0.1:9/g", {}, " ^b ` ", 60);
  EXPECT_EQ(hc->ExtraFilters().at("http://127.0.0.1:9/g"), (std::set<std::string>{"^a", "^b"}));
  Drive([&]() -> Task<void> { co_await hc->Check(); });
  // Proxies matching either filter are tested once each: a0, a1, b0 and b1.
  EXPECT_EQ(TotalTests(a) + TotalTests(b), 4);
  EXPECT_EQ(TotalTests(c), 0);
}

// The provider's own statuses travel to each test; a check with statuses set
// once freed the list twice.
TEST(HealthCheck, ExpectedStatusesSurviveACheck) {
  auto proxies = Proxies(2);
  const constant::ExpectedStatus expected(std::vector<common::utils::Range<std::uint16_t>>{{200, 204}, {301, 302}});
  auto hc = HealthCheck::New(AsList(proxies), "http://127.0.0.1:9/a", 0, 0, true, expected);
  hc->RegisterHealthCheckTask("http://127.0.0.1:9/b", expected, "", 300);
  for (int round = 0; round < 3; ++round) Drive([&]() -> Task<void> { co_await hc->Check(); });
  // The first round alone gives 2 proxies times 2 URLs. Later rounds may fall within the 1 s in
  // which a finished run is shared, so only a lower bound holds.
  EXPECT_GE(TotalTests(proxies), 4);
}

TEST(HealthCheck, ProviderOwnUrlIsIgnoredAsExtra) {
  auto hc = HealthCheck::New(AsList(Proxies(1)), "http://127.0.0.1:9/a", 0, 0, true, {});
  hc->RegisterHealthCheckTask("http://127.0.0.1:9/a", {}, "", 10);
  EXPECT_TRUE(hc->ExtraFilters().empty());
  EXPECT_EQ(hc->Timeout(), std::chrono::milliseconds(5000));
}

}  // namespace
}  // namespace zentra::adapter::provider
