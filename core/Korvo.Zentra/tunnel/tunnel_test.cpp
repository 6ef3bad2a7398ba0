/*
 * Exercises the tunnel's process-wide state through its public calls: mode text, the status gate
 * on inbounds, the merged proxy table and the sniffing switch. Since that state outlives a single
 * test, the tests that change it put it back to suspended, to empty tables or to no sniffer before
 * they end. The two fakes return fixed answers, so results depend only on the tunnel's own logic.
 */
#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

#include "adapter/outbound/direct.h"
#include "adapter/outbound/reject.h"
#include "tunnel/test_proxy.h"

namespace zentra::tunnel {
namespace {

TEST(TunnelMode, TextForms) {
  TunnelMode m = TunnelMode::Rule;
  ASSERT_TRUE(UnmarshalText("GLOBAL", m).has_value());
  EXPECT_EQ(m, TunnelMode::Global);
  ASSERT_TRUE(UnmarshalText("DIRECT", m).has_value());
  EXPECT_EQ(m, TunnelMode::Direct);
  // Letter case is folded but spaces are not trimmed, so the trailing blank makes this text
  // unknown.
  auto bad = UnmarshalText("direct ", m);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid mode");
  EXPECT_EQ(m, TunnelMode::Direct);  // unchanged
  EXPECT_EQ(String(static_cast<TunnelMode>(7)), "Unknown");
  EXPECT_EQ(String(TunnelMode::Rule), "rule");
}

TEST(TunnelStatus, GatesInbounds) {
  // The middle row tells the two gates apart: while inner, INNER traffic passes and HTTP is held
  // back.
  const struct {
    void (*set)();
    bool http, inner;
  } cases[] = {{OnSuspend, false, false}, {OnInnerLoading, false, true}, {OnRunning, true, true}};
  for (const auto& c : cases) {
    c.set();
    EXPECT_EQ(IsHandle(constant::Type::HTTP), c.http) << String(Status());
    EXPECT_EQ(IsHandle(constant::Type::INNER), c.inner) << String(Status());
  }
  OnSuspend();
}


// A provider offering a fixed list of proxies.
class FixedProvider final : public constant::provider::ProxyProvider {
 public:
  FixedProvider(std::string name, std::vector<constant::ProxyPtr> proxies)
      : name_(std::move(name)), proxies_(std::move(proxies)) {}
  Task<Result<void>> Initial() override { co_return Result<void>{}; }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  Task<Result<void>> Update() override { co_return Result<void>{}; }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Inline; }
  std::size_t Count() const override { return proxies_.size(); }
  Task<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return {}; }
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(std::string, constant::ExpectedStatus, std::string, std::uint32_t) override {}
  void Touch() override {}
  // The list is set once at construction, so a constant version matches it.
  std::uint32_t Version() const override { return 0; }

 private:
  std::string name_;
  std::vector<constant::ProxyPtr> proxies_;
};

TEST(Tables, ProxiesWithProvidersPutProvidersLast) {
  // This proxy and the next share a name on purpose; comparing pointers below shows which one the
  // merge kept.
  auto configured = std::make_shared<TestProxy>(adapter::outbound::NewDirect(), "same");
  auto from_provider = std::make_shared<TestProxy>(adapter::outbound::NewReject(), "same");
  auto extra = std::make_shared<TestProxy>(adapter::outbound::NewReject(), "extra");
  auto direct = std::make_shared<TestProxy>(adapter::outbound::NewDirect());
  UpdateProxies(ProxyTable{{"same", configured}, {"DIRECT", direct}},
                ProxyProviderTable{{"p", std::make_shared<FixedProvider>(
                                             "p", std::vector<constant::ProxyPtr>{from_provider, extra})}});
  auto all = ProxiesWithProviders();
  // Two configured and two provided entries go in; "same" collides, which leaves three. The
  // provider's own key "p" is not among them.
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(all["same"], from_provider);
  EXPECT_EQ(all["extra"], extra);
  EXPECT_EQ(all["DIRECT"], direct);
  all.erase("DIRECT");  // the caller's own map
  EXPECT_EQ(Proxies()->count("DIRECT"), 1u);
  // The one-argument form must clear the providers too: were "p" still installed, its two proxies
  // would show up in the merged map.
  UpdateProxies(ProxyTable{});
  EXPECT_TRUE(ProxiesWithProviders().empty());
}

// Only `enable_` matters to the switch; the sniffing methods find nothing and hand the sender back
// unwrapped.
class FakeSniffer final : public SnifferDispatcher {
 public:
  explicit FakeSniffer(bool enable) : enable_(enable) {}
  bool Enable() const override { return enable_; }
  Task<bool> TCPSniff(common::net::BufferedConn&, constant::Metadata&) override { co_return false; }
  constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr&, constant::PacketSenderPtr s) override {
    return s;
  }

 private:
  bool enable_;
};

TEST(Sniffing, SwitchNeedsAnEnabledSniffer) {
  UpdateSniffer(nullptr);
  SetSniffing(true);
  EXPECT_FALSE(IsSniffing());
  UpdateSniffer(std::make_shared<FakeSniffer>(false));
  EXPECT_FALSE(IsSniffing());
  SetSniffing(true);
  EXPECT_FALSE(IsSniffing());
  // Installing an enabled sniffer is enough to start sniffing, with no call to `SetSniffing`.
  UpdateSniffer(std::make_shared<FakeSniffer>(true));
  EXPECT_TRUE(IsSniffing());
  SetSniffing(false);
  EXPECT_FALSE(IsSniffing());
  // Switching off leaves the sniffer installed, so it can be switched on again without another
  // `UpdateSniffer`.
  SetSniffing(true);
  EXPECT_TRUE(IsSniffing());
  UpdateSniffer(nullptr);
  EXPECT_FALSE(IsSniffing());
}

}  // namespace
}  // namespace zentra::tunnel
