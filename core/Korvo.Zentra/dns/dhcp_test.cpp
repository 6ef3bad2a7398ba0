// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "dns/dhcp.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/net/socket/loopback.h"
#include "component/iface/iface.h"
#include "dns/dns_testing.h"
#include "testing/netns.h"
#include "testing/wait_until.h"

namespace zentra::dns {
namespace {

using common::net::socket::RunTask;
using common::netip::Addr;
using namespace std::chrono_literals;

// Builds the shortest kind of packet the parser can get through: 236 fixed bytes, the cookie, then
// `options` exactly as given. No end option is added, so a case that wants one must list 255
// itself. `xid` goes in big-endian, so 0xdeadbeef becomes de ad be ef in bytes 4 to 7.
std::vector<std::uint8_t> Offer(std::uint32_t xid, std::vector<std::uint8_t> options, std::uint8_t op = 2) {
  std::vector<std::uint8_t> p(236, 0);
  p[0] = op;
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(xid >> (24 - 8 * i));
  p.insert(p.end(), {99, 130, 83, 99});
  p.insert(p.end(), options.begin(), options.end());
  return p;
}

TEST(DHCPMessage, DiscoverLayout) {
  const std::uint8_t hw[6] = {2, 0, 0, 0, 0, 9};
  auto d = EncodeDHCPDiscover(hw, 0x01020304);
  // The content is 236 + 4 + 3 + 6 + 1 = 250 bytes, so reaching 300 proves the padding.
  ASSERT_GE(d.size(), 300u);
  EXPECT_EQ(d[0], 1);  // request
  EXPECT_EQ(d[2], 6);
  EXPECT_EQ((std::vector<std::uint8_t>(d.begin() + 4, d.begin() + 8)), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(d[10], 0x80);  // broadcast flag
  // The hardware address starts at byte 28, so this is its sixth and last byte.
  EXPECT_EQ(d[28 + 5], 9);
  // Options start behind the 236 fixed bytes and the 4 cookie bytes; the ten compared are the
  // message type (3), the parameter list (6) and the end mark (1).
  const std::vector<std::uint8_t> opts(d.begin() + 240, d.begin() + 240 + 10);
  EXPECT_EQ(opts, (std::vector<std::uint8_t>{53, 1, 1, 55, 4, 1, 3, 15, 6, 255}));
}

TEST(DHCPMessage, OfferParsing) {
  const std::uint32_t xid = 0xdeadbeef;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
    std::uint32_t xid;
    // No value means the packet is refused, on which ReceiveOffer keeps reading; an empty list is
    // an accepted offer without servers, which ends its wait.
    std::optional<std::vector<std::string>> want;
  };
  // Type 2 (offer), then option 6 with 8 bytes of data, which is two IPv4 addresses, then the end
  // mark.
  const std::vector<std::uint8_t> two{53, 1, 2, 6, 8, 192, 0, 2, 1, 192, 0, 2, 2, 255};
  const std::vector<Case> cases{
      {"two servers in order", Offer(xid, two), xid, std::vector<std::string>{"192.0.2.1", "192.0.2.2"}},
      {"another transaction", Offer(xid, two), xid + 1, std::nullopt},
      {"a request, not a reply", Offer(xid, two, 1), xid, std::nullopt},
      {"an ACK, not an offer", Offer(xid, {53, 1, 5, 6, 4, 192, 0, 2, 1, 255}), xid, std::nullopt},
      {"no type", Offer(xid, {6, 4, 192, 0, 2, 1, 255}), xid, std::nullopt},
      {"offer without servers", Offer(xid, {53, 1, 2, 1, 4, 255, 255, 255, 0, 255}), xid, std::vector<std::string>{}},
      {"option longer than the packet", Offer(xid, {53, 1, 2, 6, 40, 192, 0}), xid, std::nullopt},
      {"servers split over two options, pads between",
       Offer(xid, {0, 53, 1, 2, 6, 2, 192, 0, 0, 6, 2, 2, 9, 255}), xid, std::vector<std::string>{"192.0.2.9"}},
      {"a trailing partial address is skipped", Offer(xid, {53, 1, 2, 6, 6, 192, 0, 2, 1, 7, 7, 255}), xid,
       std::vector<std::string>{"192.0.2.1"}},
      {"short packet", std::vector<std::uint8_t>(100, 0), xid, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseDHCPOffer(c.packet, c.xid);
    // Once both sides agree on having a value, `*c.want` below is reached only when it holds a
    // list.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (!got) continue;
    std::vector<std::string> texts;
    for (const auto& a : *got) texts.push_back(a.String());
    EXPECT_EQ(texts, *c.want) << c.what;
  }
}

// A DHCP client whose interface and query are fakes the test steers.
struct Fake {
  std::atomic<int> checks{0}, queries{0};
  // The client's deadlines start at the clock's epoch, so the first exchange finds its interface
  // check due. After that, time moves only when a test adds to this field.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  common::netip::Prefix addr = *common::netip::ParsePrefix("10.0.0.2/24");
  Result<std::vector<Addr>> answer = std::vector<Addr>{*common::netip::ParseAddr("127.77.0.1"),
                                                       *common::netip::ParseAddr("127.77.0.2")};
  // The lambdas hold `this`, so the Fake must stay in place and outlive the client. They read the
  // fields on each call, which lets a test change `addr`, `answer` or `now` between exchanges. The
  // 20 s recheck and the one hour validity keep their defaults.
  DHCPClientOptions Options() {
    DHCPClientOptions o;
    o.now = [this] { return now; };
    o.iface_addr = [this](std::string) -> Task<Result<common::netip::Prefix>> {
      ++checks;
      co_return addr;
    };
    // A coroutine lambda reaches its captures through the closure object, which must therefore
    // outlive the running coroutine. Here the closure lives in the client's options, and the
    // client's Query task holds the client by shared pointer.
    o.query = [this](const context::Context&, std::string) -> Task<Result<std::vector<Addr>>> {
      ++queries;
      co_return answer;
    };
    return o;
  }
};

Msg Query(const std::string& name) {
  Msg q;
  q.SetQuestion(name, msg::TypeA);
  return q;
}

// The error of one exchange of `c` within 1 s ("" when it succeeds).
std::string ExchangeError(const ClientPtr& c) {
  std::string out;
  RunTask([&](asio::any_io_executor ex) -> Task<void> {
    auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), 1s);
    auto r = co_await c->ExchangeContext(ctx, Query("a.test."));
    cancel();
    if (!r) out = r.error().Text();
  });
  return out;
}

TEST(DHCPClient, LearnsOnceAndAsksAgainOnlyWhenDue) {
  Fake f;
  auto c = NewDHCPClient("eth9", f.Options());
  EXPECT_EQ(c->Address(), "");  // nothing learned, and no query started by asking
  EXPECT_EQ(f.queries, 0);
  RunTask([&](asio::any_io_executor ex) -> Task<void> {
    auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), 50ms);
    // The learned servers are loopback addresses where nothing listens: the exchange
    // itself fails within the short context, after the servers are learned.
    (void)co_await c->ExchangeContext(ctx, Query("a.test."));
    cancel();
  });
  EXPECT_EQ(f.queries, 1);
  // Address joins the learned clients with commas in the order of the offer; port 53 is added by
  // the client, since DHCP gives addresses only.
  EXPECT_EQ(c->Address(), "udp://127.77.0.1:53,udp://127.77.0.2:53");

  auto exchange = [&] {
    RunTask([&](asio::any_io_executor ex) -> Task<void> {
      auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), 1ms);
      (void)co_await c->ExchangeContext(ctx, Query("a.test."));
      cancel();
    });
  };
  // Counting from the first exchange, this is 5 s, and the next interface check is due at 20 s.
  f.now += 5s;
  exchange();  // within 20 s: the interface is not looked at
  EXPECT_EQ(f.checks, 1);
  // Now 25 s: the check runs and moves the next one to 45 s, while the answer stays valid until
  // 3600 s.
  f.now += 20s;
  exchange();  // same address, answer still valid: no query
  EXPECT_EQ(f.checks, 2);
  EXPECT_EQ(f.queries, 1);
  f.addr = *common::netip::ParsePrefix("10.0.0.3/24");
  // Now 46 s, just past the 45 s mark; without this step the changed address would go unnoticed.
  f.now += 21s;
  f.answer = Fail(ErrDHCPNotResponding);
  exchange();  // a new address: a new query, whose failure stands
  EXPECT_EQ(f.queries, 2);
  // A failed query replaces the learned clients with none, so the old servers are no longer
  // listed.
  EXPECT_EQ(c->Address(), "");
  // The clock has not moved, so this exchange reads the stored error and starts no query; the
  // count of 3 further down relies on that.
  EXPECT_EQ(ExchangeError(c), "DHCP not responding");
  // The second query set the validity to end at 46 + 3600 = 3646 s, which is exactly the time now.
  // The client compares with a strict "less than", so an answer is already too old at its
  // deadline.
  f.now += 1h;
  f.answer = std::vector<Addr>{*common::netip::ParseAddr("127.77.0.5")};
  exchange();  // an hour later the same address is asked again
  EXPECT_EQ(f.queries, 3);
  EXPECT_EQ(c->Address(), "udp://127.77.0.5:53");
}

TEST(DHCPClient, InterfaceErrorIsStored) {
  Fake f;
  auto o = f.Options();
  // Replaces the fake's lookup before the client is made; the constructor fills in the real one
  // only when this field is empty.
  o.iface_addr = [](std::string) -> Task<Result<common::netip::Prefix>> {
    co_return Fail(component::iface::ErrIfaceNotFound);
  };
  auto c = NewDHCPClient("nope0", o);
  // The check stores the lookup's error and returns before a query is started, so the exchange
  // fails from the stored error without waiting.
  EXPECT_EQ(ExchangeError(c), "interface not found");
  EXPECT_EQ(f.queries, 0);
}

// The real exchange: dnsmasq serves DHCP and DNS on one end of a veth pair in
// a namespace of its own; the client end is in a second namespace.
TEST(DHCPClient, LearnsFromDnsmasqInNamespaces) {
  ASSERT_TRUE(dnstest::HaveProgram(dnstest::kDnsmasq)) << "dnsmasq is missing (scripts/install-deps.sh)";
  // The process id keeps the namespace names of parallel runs apart, and the modulo limits it to
  // five digits.
  const std::string tag = std::to_string(::getpid() % 100000);
  testing::Netns srv("zdhcps" + tag), cli("zdhcpc" + tag);
  ASSERT_TRUE(srv.Ok() && cli.Ok()) << "network namespaces need root and ip";
  ASSERT_TRUE(testing::Sh("ip link add zdc0 netns " + cli.Name() + " type veth peer name zds0 netns " + srv.Name()));
  ASSERT_TRUE(srv.Exec("ip addr add 10.99.0.1/24 dev zds0") && srv.Exec("ip link set zds0 up"));
  // The client learns name servers but never configures an offered address, so its end needs a
  // fixed one to reach 10.99.0.1. It lies outside the range handed out below.
  ASSERT_TRUE(cli.Exec("ip addr add 10.99.0.2/24 dev zdc0") && cli.Exec("ip link set zdc0 up"));
  // Declared before the process, so that dnsmasq is stopped before its directory is removed.
  dnstest::TempDir dir;
  dnstest::Process dnsmasq(
      {"/usr/sbin/ip", "netns", "exec", srv.Name(), dnstest::kDnsmasq, "--keep-in-foreground",
       "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--no-poll", "--bind-interfaces", "--interface=zds0",
       "--except-interface=lo", "--port=53", "--pid-file=", "--user=root", "--dhcp-leasefile=" + dir.Path() + "/leases",
       "--dhcp-range=10.99.0.50,10.99.0.60,255.255.255.0", "--dhcp-option=6,10.99.0.1",
       "--address=/a.test/192.0.2.7"},
      0, dir.Path() + "/out");
  // With a ready port of 0 this says only that the program was spawned; its port is in another
  // namespace, so the kdig loop below does the real waiting.
  ASSERT_TRUE(dnsmasq.Ready());
  ASSERT_TRUE(zentra::testing::WaitUntil(
      [&] {
        return dnstest::Run("ip netns exec " + srv.Name() + " " + dnstest::kKdig +
                            " @10.99.0.1 +short +time=1 +retry=0 a.test A")
                   .find("192.0.2.7") != std::string::npos;
      },
      std::chrono::minutes(2), 50ms))  // each look may wait out kdig's second
      << "dnsmasq did not answer in its namespace";

  cli.Run([&] {
    // Interfaces cached outside this namespace would not include zdc0. The second flush at the end
    // keeps this namespace's interfaces from later tests.
    component::iface::FlushCache();
    auto c = NewDHCPClient("zdc0");
    RunTask([&](asio::any_io_executor ex) -> Task<void> {
      auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), 10s);
      auto r = co_await c->ExchangeContext(ctx, Query("a.test."));
      cancel();
      // EXPECT rather than ASSERT, because ASSERT uses a plain `return`, which a coroutine may not
      // contain.
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
      if (r) {
        auto ips = MsgToIP(*r);
        EXPECT_EQ(ips.size(), 1u);
        if (!ips.empty()) {
          EXPECT_EQ(ips[0].String(), "192.0.2.7");
        }
      }
    });
    EXPECT_EQ(c->Address(), "udp://10.99.0.1:53");
    // The wrong interface: an error, not a hang.
    RunTask([&](asio::any_io_executor ex) -> Task<void> {
      auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), 2s);
      // Called directly, without a client, so the error comes from the exchange itself and not
      // from the client's interface check.
      auto r = co_await ResolveDNSFromDHCP(ctx, "nonexistent0");
      cancel();
      EXPECT_FALSE(r.has_value());
    });
    component::iface::FlushCache();
  });
}

}  // namespace
}  // namespace zentra::dns
