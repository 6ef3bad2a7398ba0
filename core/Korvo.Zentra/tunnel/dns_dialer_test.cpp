// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tunnel/dns_dialer.h"

#include <gtest/gtest.h>

#include "adapter/outbound/direct.h"
#include "adapter/outbound/reject.h"
#include "common/net/socket/loopback.h"
#include "rules/parser.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"
#include "tunnel/test_proxy.h"

namespace zentra::tunnel {
namespace {

using common::net::socket::RunTask;
namespace resolver = component::resolver;

// Answers every name with one address and counts the questions.
class FixedResolver final : public resolver::Resolver {
 public:
  // The parse result is dereferenced unchecked, so ip must be a valid address literal.
  explicit FixedResolver(std::string ip) : ip_(*common::netip::ParseAddr(ip)) {}
  Task<Result<resolver::Addrs>> LookupIP(const context::Context&, std::string) override {
    ++asked;
    co_return resolver::Addrs{ip_};
  }
  // Forwards to LookupIP, so an IPv4 question raises the same counter, once.
  Task<Result<resolver::Addrs>> LookupIPv4(const context::Context& c, std::string h) override {
    return LookupIP(c, std::move(h));
  }
  // Succeeds with an empty list and leaves the counter alone, so a caller that asks for both
  // families ends up with the one fixed address.
  Task<Result<resolver::Addrs>> LookupIPv6(const context::Context&, std::string) override {
    co_return resolver::Addrs{};
  }
  int asked = 0;

 private:
  common::netip::Addr ip_;
};

// An outbound that records what it was asked to reach and hands out a
// REJECT stream; address-only when `l3`.
class RecordingAdapter final : public adapter::outbound::Base {
 public:
  RecordingAdapter(bool l3, bool udp)
      : Base(adapter::outbound::BaseOption::Of("rec", constant::AdapterType::Http, udp)), l3_(l3) {}
  bool IsL3Protocol(const constant::Metadata&) const override { return l3_; }
  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override {
    // A copy is kept, so a test can inspect the metadata after the dial has ended.
    seen = m;
    ++dials;
    co_return co_await reject_->DialContext(ctx, m);
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context&,
                                                            const constant::Metadata&) override {
    // Counted before failing, so a dials value of 0 proves that the packet path was never entered.
    ++dials;
    co_return Fail(Error("not reached"));
  }
  constant::Metadata seen;
  int dials = 0;

 private:
  bool l3_;
  // Supplies a stream without any network, which lets a dial to a made-up host succeed.
  std::shared_ptr<adapter::outbound::Reject> reject_ = adapter::outbound::NewReject();
};

// Installs the process-wide main resolver for one scope. The destructor stores null rather than
// the earlier resolver, and it also runs when a test returns early.
struct MainSlot {
  explicit MainSlot(resolver::ResolverPtr r) { resolver::MainResolverSlot.Store(std::move(r)); }
  ~MainSlot() { resolver::MainResolverSlot.Store(nullptr); }
};

// With no proxy name the host is resolved by the dialer's own resolver.
TEST(DNSDialer, DirectDialUsesItsOwnResolver) {
  auto main = std::make_shared<FixedResolver>("127.0.0.8");
  MainSlot slot(main);
  auto own = std::make_shared<FixedResolver>("127.0.0.1");
  RunTask([&](asio::any_io_executor ex) -> Task<void> {
    // Port 0 lets the system pick a free port, which is read back below through LocalAddr.
    auto l = common::net::socket::TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0});
    if (!l) co_return;
    auto d = NewDNSDialer(own, nullptr, "");
    const auto ctx = context::Context::Background();
    auto c = co_await d.DialContext(ctx, "tcp", "ns.test:" + std::to_string(l->LocalAddr().port));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    if (c) (void)(*c)->Close();
    l->Close();
  });
  // A lower bound, since the dialer may ask more than once for one dial; what matters is that the
  // main resolver stays at 0.
  EXPECT_GE(own->asked, 1);
  EXPECT_EQ(main->asked, 0);
}

// "RULES" routes by the rules; the connection is listed with its rule while
// the totals stay as they were.
TEST(DNSDialer, RulesRouteTrackWithoutCounting) {
  UpdateProxies(ProxyTable{{"DIRECT", std::make_shared<TestProxy>(adapter::outbound::NewDirect())},
                           {"GLOBAL", std::make_shared<TestProxy>(adapter::outbound::NewDirect(), "GLOBAL")}});
  auto rule = rules::ParseRule("IP-CIDR", "127.0.0.0/8", "DIRECT", {}, nullptr);
  ASSERT_TRUE(rule.has_value());
  UpdateRules(Rules{*rule}, {}, {});
  SetMode(TunnelMode::Rule);
  auto& manager = statistic::DefaultManager();
  // Taken as a baseline, because the manager is shared by the whole process and may already hold
  // totals.
  const auto before = manager.Total(false);
  RunTask([&](asio::any_io_executor ex) -> Task<void> {
    auto l = common::net::socket::TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0});
    if (!l) co_return;
    auto d = NewDNSDialer(std::make_shared<FixedResolver>("127.0.0.1"), nullptr, "RULES");
    const auto ctx = context::Context::Background();
    auto c = co_await d.DialContext(ctx, "tcp", "127.0.0.1:" + std::to_string(l->LocalAddr().port));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    if (!c) co_return;
    // Accepting after the dial works because the system completes a loopback handshake from the
    // listen queue.
    auto peer = co_await l->Accept();
    const std::string q = "query";
    (void)co_await (*c)->Write(std::as_bytes(std::span(q)));
    std::byte buf[16];
    // Waiting for the bytes on the far side makes sure traffic has gone through the tracker before
    // the totals are compared.
    if (peer) (void)co_await (*peer)->Read(buf);
    bool listed = false;
    manager.Range([&](const statistic::TrackerPtr& t) {
      // The listing carries the rule type's own text, "IPCIDR", not the "IP-CIDR" spelling given
      // to the parser.
      if (t->Info().Rule == "IPCIDR" && t->Info().RulePayload == "127.0.0.0/8") listed = true;
      return true;
    });
    EXPECT_TRUE(listed);
    (void)(*c)->Close();
    l->Close();
  });
  EXPECT_EQ(manager.Total(false), before);
}

// Both entry points reach the same UDP check in ListenThrough, so they return the same text and
// the adapter records no dial.
TEST(DNSDialer, UDPBehindAProxyWithoutUDPFailsUndialed) {
  auto rec = std::make_shared<RecordingAdapter>(false, false);
  RunTask([&](asio::any_io_executor) -> Task<void> {
    auto d = NewDNSDialer(std::make_shared<FixedResolver>("127.0.0.1"), rec, "");
    const auto ctx = context::Context::Background();
    auto c = co_await d.DialContext(ctx, "udp", "127.0.0.1:53");
    EXPECT_FALSE(c.has_value());
    if (!c) {
      EXPECT_EQ(c.error().Text(), "proxy adapter [rec] UDP is not supported");
    }
    auto pc = co_await d.ListenPacket(ctx, "udp", "127.0.0.1:53");
    EXPECT_FALSE(pc.has_value());
    if (!pc) {
      EXPECT_EQ(pc.error().Text(), "proxy adapter [rec] UDP is not supported");
    }
  });
  EXPECT_EQ(rec->dials, 0);
}

// A host-named server behind a plain proxy is dialled by name; behind an
// address-only one it is resolved first through the dialer's resolver.
TEST(DNSDialer, HostNamesBehindProxies) {
  for (bool l3 : {false, true}) {
    auto rec = std::make_shared<RecordingAdapter>(l3, true);
    auto own = std::make_shared<FixedResolver>("127.0.0.7");
    RunTask([&](asio::any_io_executor) -> Task<void> {
      auto d = NewDNSDialer(own, rec, "");
      const auto ctx = context::Context::Background();
      auto c = co_await d.DialContext(ctx, "tcp", "ns.test:53");
      EXPECT_TRUE(c.has_value());
    });
    EXPECT_EQ(rec->dials, 1);
    EXPECT_EQ(rec->seen.Host, l3 ? "" : "ns.test") << l3;
    // An invalid address is shown as empty text, so one comparison serves both rounds.
    EXPECT_EQ(rec->seen.DstIP.IsValid() ? rec->seen.DstIP.String() : "", l3 ? "127.0.0.7" : "") << l3;
    EXPECT_EQ(rec->seen.Type, constant::Type::INNER);
  }
}

TEST(DNSDialer, MalformedAddressFails) {
  RunTask([](asio::any_io_executor) -> Task<void> {
    // The null resolver is never reached: "no-port" has no port to split off, so DialContext
    // returns at the address parse.
    auto d = NewDNSDialer(nullptr, nullptr, "");
    const auto ctx = context::Context::Background();
    auto c = co_await d.DialContext(ctx, "tcp", "no-port");
    EXPECT_FALSE(c.has_value());
  });
}

}  // namespace
}  // namespace zentra::tunnel
