// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "dns/resolver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/net/socket/loopback.h"
#include "config/parser.h"
#include "dns/dns_testing.h"
#include "dns/fake_server_testing.h"
#include "dns/oneshot.h"
#include "dns/system.h"
#include "dns/install.h"
#include "component/dialer/dialer.h"
#include "tunnel/routing.h"

namespace zentra::dns {
namespace {

using common::net::socket::RunTask;
using dnstest::AnswerWith;
using dnstest::FakeAnswer;
using dnstest::FakeServer;
using namespace std::chrono_literals;

// Assertions that end a test coroutine.
#define CO_ASSERT_TRUE(c)                          \
  if (!(c)) {                                      \
    ADD_FAILURE() << "assertion failed: " #c;      \
    co_return;                                     \
  }
// gtest's own ASSERT macros expand to a plain `return`, which a coroutine may not contain. These
// leave through co_return, so just the innermost coroutine ends: checks placed after RunCo in the
// test body still run.
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))
#define CO_ASSERT_EQ(a, b) CO_ASSERT_TRUE((a) == (b))

// With `net` left empty the client speaks plain UDP, as the AddressForms cases show.
config::NameServer NS(std::string addr, std::string net = "", Params params = {}) {
  config::NameServer ns;
  ns.Net = std::move(net);
  ns.Addr = std::move(addr);
  ns.Params = std::move(params);
  return ns;
}

// Keeps the order of the addresses, so comparing the texts also checks which family comes first.
std::vector<std::string> Texts(const component::resolver::Addrs& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.String());
  return out;
}

Msg Query(const std::string& name, std::uint16_t type) {
  Msg q;
  q.SetQuestion(name, type);
  return q;
}

// Runs `body(ctx)` with a 20 s context on a fresh io_context.
template <class Body>
void RunCo(Body body) {
  // The task holds `body` by reference, and a coroutine lambda keeps its captures in the lambda
  // object, not in its own frame. Both stay valid because RunTask ends before RunCo returns.
  RunTask([&](asio::any_io_executor ex) -> Task<void> {
    auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), 20s);
    co_await body(ex, ctx);
    // A failed CO_ASSERT only ends `body`, so control comes back here and the context is cancelled
    // in that case too.
    cancel();
  });
}

// One dnsmasq serves the whole suite and its query counts run on from test to test. A test that
// counts queries therefore needs a name and type that no other test sends to this server.
// `sf.test` appears in two tests, but in the second a policy takes it to another server, so its
// count stays at one.
class DnsmasqTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(dnstest::HaveProgram(dnstest::kDnsmasq)) << "dnsmasq is missing (scripts/install-deps.sh)";
    ASSERT_TRUE(dnstest::HaveProgram(dnstest::kKdig)) << "kdig is missing (knot-dnsutils)";
    std::string big;
    // Three strings of 200 characters, each within the 255 that one TXT string may hold. With a
    // length byte each they make 603 bytes of data, too much for a 512 byte UDP answer, which is
    // what the truncation test needs.
    for (int i = 0; i < 3; ++i) big += "," + std::string(200, static_cast<char>('a' + i));
    // The addresses matter to the tests below: `x.test` is the one inside 10/8, which the IP
    // filter matches, and the others lie outside it. `nx.test` is given no address, so names under
    // it do not exist.
    server_ = new dnstest::Dnsmasq({"--host-record=a.test,127.1.1.1,fd00::1", "--txt-record=t.test,hello,world", "--local-ttl=300",
                                    "--cname=c.test,a.test", "--txt-record=big.test" + big,
                                    "--host-record=sf.test,127.2.2.2", "--host-record=x.test,10.1.1.1",
                                    "--host-record=pol.test,127.3.3.3", "--host-record=v6off.test,127.4.4.4,fd00::4",
                                    "--host-record=fbonly.test,127.5.5.5", "--address=/nx.test/"});
    ASSERT_TRUE(server_->Ready()) << "dnsmasq did not start";
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static dnstest::Dnsmasq* server_;
};
dnstest::Dnsmasq* DnsmasqTest::server_ = nullptr;

// Over UDP and TCP the plain client reads what kdig reads from the same server.
TEST_F(DnsmasqTest, PlainClientAgreesWithKdig) {
  struct Case {
    std::string name;
    std::uint16_t type;
    std::string kdig_type;
  };
  const std::vector<Case> cases = {
      {"a.test", msg::TypeA, "A"}, {"a.test", msg::TypeAAAA, "AAAA"}, {"c.test", msg::TypeA, "A"}};
  for (const std::string net : {"", "tcp"}) {
    auto client = NewClient(server_->Addr(), nullptr, net, {}, nullptr, "");
    for (const auto& c : cases) {
      std::vector<std::string> want;
      // kdig may print more than addresses, such as the target of the CNAME for `c.test`. Those
      // lines are dropped, since MsgToIP yields addresses only.
      for (const auto& line : dnstest::Kdig(server_->Port(), c.name, c.kdig_type, net == "tcp" ? "+tcp" : ""))
        if (common::netip::ParseAddr(line)) want.push_back(line);
      // Without this check, two empty lists would agree and the case would prove nothing.
      ASSERT_FALSE(want.empty()) << c.name;
      RunCo([&](asio::any_io_executor, const context::Context& ctx) -> Task<void> {
        auto q = Query(c.name, c.type);
        auto m = co_await client->ExchangeContext(ctx, q);
        if (!m) {
          ADD_FAILURE() << m.error().Text();
          co_return;
        }
        EXPECT_EQ(m->Hdr.Id, q.Hdr.Id);
        std::vector<std::string> got;
        for (const auto& ip : MsgToIP(*m)) got.push_back(ip.String());
        EXPECT_EQ(got, want) << net << " " << c.name;
      });
    }
    RunCo([&](asio::any_io_executor, const context::Context& ctx) -> Task<void> {
      auto q = Query("t.test", msg::TypeTXT);
      auto m = co_await client->ExchangeContext(ctx, q);
      // The order of these tests matters: the first record may be read only once there is a
      // message and it has an answer.
      if (!m || m->Answer.empty() || !m->Answer[0].As<msg::TXTData>()) {
        ADD_FAILURE() << "no TXT answer";
        co_return;
      }
      EXPECT_EQ(m->Answer[0].As<msg::TXTData>()->Txt, (std::vector<std::string>{"hello", "world"}));
    });
  }
  // kdig prints the two strings of the record on one line, each in quotes, where the client gives
  // them as two elements.
  EXPECT_EQ(dnstest::Kdig(server_->Port(), "t.test", "TXT"), std::vector<std::string>{"\"hello\" \"world\""});
}

TEST_F(DnsmasqTest, TruncatedUdpAnswerIsFetchedOverTcp) {
  auto client = NewClient(server_->Addr(), nullptr, "udp", {}, nullptr, "");
  RunCo([&](asio::any_io_executor, const context::Context& ctx) -> Task<void> {
    auto q = Query("big.test", msg::TypeTXT);
    auto m = co_await client->ExchangeContext(ctx, q);
    if (!m) {
      ADD_FAILURE() << m.error().Text();
      co_return;
    }
    // A clear flag together with all three strings shows that the caller gets the TCP answer, not
    // the shortened one that came first.
    EXPECT_FALSE(m->Hdr.Truncated);
    CO_ASSERT_EQ(m->Answer.size(), 1u);
    EXPECT_EQ(m->Answer[0].As<msg::TXTData>()->Txt.size(), 3u);
  });
  EXPECT_EQ(server_->Queries("TXT", "big.test"), 2);  // once over UDP, again over TCP
}

TEST(PlainClient, AddressForms) {
  // The net name is compared with its case: "TCP" is not "tcp" and ends up as UDP, like an empty
  // one. "tcp-tls" shows as tls, and IPv6 addresses keep their brackets.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"1.2.3.4:853", "tcp-tls", "tls://1.2.3.4:853"}, {"1.2.3.4:53", "tcp", "tcp://1.2.3.4:53"},
      {"1.2.3.4:53", "", "udp://1.2.3.4:53"},          {"1.2.3.4:53", "udp", "udp://1.2.3.4:53"},
      {"1.2.3.4:53", "TCP", "udp://1.2.3.4:53"},       {"[2001:db8::1]:853", "tcp-tls", "tls://[2001:db8::1]:853"},
  };
  for (const auto& [addr, net, want] : cases) EXPECT_EQ(NewClient(addr, nullptr, net, {}, nullptr, "")->Address(), want);
}

// A server that never answers: the caller's context ends the exchange.
TEST(PlainClient, SilentServerEndsWithTheContext) {
  RunCo([&](asio::any_io_executor ex, const context::Context& outer) -> Task<void> {
    // A handler that returns nothing makes the server take the query and stay silent.
    auto server = FakeServer::Start(ex, [](const Msg&) { return std::nullopt; });
    auto client = NewClient(server->Addr(), nullptr, "", {}, nullptr, "");
    // The inner limit of 200 ms lies well within the 20 s of the outer context, so it is the one
    // that ends the exchange.
    auto [ctx, cancel] = context::WithTimeout(ex, outer, 200ms);
    auto q = Query("x.test", msg::TypeA);
    auto m = co_await client->ExchangeContext(ctx, q);
    cancel();
    EXPECT_FALSE(m);
    if (!m) {
      // Looks for the deadline error inside the returned one, so added text around it does no
      // harm.
      EXPECT_TRUE(m.error().Is(context::ErrDeadlineExceeded)) << m.error().Text();
    }
    server->Stop();
  });
}

// A truncated UDP answer whose TCP retry cannot be dialled (nothing listens
// on TCP there): the dial error, with the truncated answer beside it.
TEST(PlainClient, TruncatedAnswerComesWithTheRetrysDialError) {
  RunCo([&](asio::any_io_executor ex, const context::Context& ctx) -> Task<void> {
    auto answer = [](const Msg& q) {
      auto a = AnswerWith(q, {"10.7.7.7"});
      a.Hdr.Truncated = true;
      return std::optional<FakeAnswer>(FakeAnswer{a});
    };
    // A TCP socket bound to the server's port but never listening holds it,
    // so that the retry is refused there and no other program can listen on
    // it meanwhile. The UDP port is free, but on a busy machine its TCP twin
    // is often taken (another program's connection, or one in TIME_WAIT):
    // then a new server, on a new port, until both binds succeed.
    std::shared_ptr<FakeServer> server;
    // -1 means that no port is held yet. It is both the loop's condition and, after 200 failed
    // attempts, the sign that the test cannot go on.
    int hold = -1;
    for (int attempt = 0; attempt < 200 && hold < 0; ++attempt) {
      server = FakeServer::Start(ex, answer);
      hold = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(server->Port());
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Binding without listen() is enough: the port counts as taken, yet the kernel refuses
      // connections to it.
      if (::bind(hold, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(hold);
        // Back to -1, or the loop would end with a closed descriptor and a stopped server.
        hold = -1;
        server->Stop();
      }
    }
    CO_ASSERT_TRUE(hold >= 0);
    auto client = NewClient(server->Addr(), nullptr, "udp", {}, nullptr, "");
    // The temporary query is passed by reference, which holds because it lives until the whole
    // co_await expression is done.
    auto m = co_await client->ExchangeContext(ctx, Query("tc.test", msg::TypeA));
    // The server and the held port are released before the first assertion on the result, as a
    // co_return there would skip them.
    server->Stop();
    ::close(hold);
    CO_ASSERT_FALSE(m.has_value());
    // Refused, not timed out: this is the error of the TCP retry and shows that the client did try
    // it.
    EXPECT_EQ(m.error().Code(), std::errc::connection_refused) << m.error().Text();
    const auto* truncated = m.error().As<TruncatedAnswer>();
    CO_ASSERT_TRUE(truncated != nullptr);
    EXPECT_TRUE(truncated->answer.Hdr.Truncated);
    // The one address of the shortened answer is still there, so a caller may choose to use it.
    EXPECT_EQ(MsgToIP(truncated->answer).size(), 1u);
  });
}

// Over UDP an answer with a stray id is skipped; the right one is taken.
TEST(PlainClient, SkipsAnswersWithAnotherId) {
  RunCo([&](asio::any_io_executor ex, const context::Context& ctx) -> Task<void> {
    // Port 0 lets the system choose a free port. The socket is bound before the client exists, so
    // the query cannot arrive too early.
    asio::ip::udp::socket sock(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string addr = "127.0.0.1:" + std::to_string(sock.local_endpoint().port());
    // The server side runs beside the client on the same io_context. It borrows `sock` from the
    // outer coroutine, whose frame has to last as long as it is used.
    asio::co_spawn(
        ex,
        [&sock]() -> Task<void> {
          std::vector<std::uint8_t> buf(512);
          asio::ip::udp::endpoint from;
          auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, kAwait);
          if (ec) co_return;
          auto q = *msg::Unpack(std::span<const std::uint8_t>(buf.data(), n));
          auto stray = AnswerWith(q, {"10.9.9.9"});
          // The cast lets the id wrap, so 65535 becomes 0 and still differs from the real one.
          stray.Hdr.Id = static_cast<std::uint16_t>(q.Hdr.Id + 1);
          auto good = AnswerWith(q, {"10.0.0.1"});
          auto w1 = *msg::Pack(stray);
          auto w2 = *msg::Pack(good);
          // The stray answer goes out first, so the client has to pass over it to reach the good
          // one. Sent the other way round, the test would pass without any check of the id.
          co_await sock.async_send_to(asio::buffer(w1), from, kAwait);
          co_await sock.async_send_to(asio::buffer(w2), from, kAwait);
        },
        asio::detached);
    auto client = NewClient(addr, nullptr, "", {}, nullptr, "");
    auto q = Query("x.test", msg::TypeA);
    auto m = co_await client->ExchangeContext(ctx, q);
    if (!m) {
      ADD_FAILURE() << m.error().Text();
      co_return;
    }
    // Had the stray answer been taken, this would read 10.9.9.9.
    EXPECT_EQ(MsgToIP(*m).front().String(), "10.0.0.1");
  });
}

// Sets `IPv6` so that AAAA questions are not switched off for the whole resolver. Tests add
// fallbacks, policies and timeouts to the returned copy.
config::DNS ConfigWith(std::vector<config::NameServer> main) {
  config::DNS c;
  c.Enable = true;
  c.IPv6 = true;
  c.NameServer = std::move(main);
  return c;
}

// Two identical questions at once are sent upstream once; a later one comes
// from the cache.
TEST_F(DnsmasqTest, SingleFlightAndCache) {
  auto r = NewResolver(ConfigWith({NS(server_->Addr())}));
  RunCo([&](asio::any_io_executor ex, const context::Context& ctx) -> Task<void> {
    // Carries the result of the spawned look-up back to this coroutine. Both sides share
    // ownership, so it does not matter which of them finishes first.
    auto first = std::make_shared<OneShot<component::resolver::Addrs>>();
    asio::co_spawn(
        ex,
        [&, first]() -> Task<void> {
          auto a = co_await r->LookupIPv4(ctx, "sf.test");
          if (a) first->Set(*a);
          // Closes the slot after a failed look-up too, where nothing was set, so that the wait
          // below is not left to run to the context's deadline.
          first->Close();
        },
        asio::detached);
    // Not awaiting the first look-up before this one is what puts the two questions in flight
    // together.
    auto second = co_await r->LookupIPv4(ctx, "sf.test");
    auto one = co_await first->Wait(ctx);
    CO_ASSERT_TRUE(second && one);
    EXPECT_EQ(Texts(*second), std::vector<std::string>{"127.2.2.2"});
    EXPECT_EQ(Texts(*one), Texts(*second));
    auto third = co_await r->LookupIPv4(ctx, "sf.test");
    EXPECT_TRUE(third);
  });
  // Three look-ups but one query: the second shared the first one's exchange, and the third found
  // the answer in the cache. Either part failing would raise the count.
  EXPECT_EQ(server_->Queries("A", "sf.test"), 1);
}

// A name the nameserver does not know stops the stream road's retries at once:
// the dialer passes on "couldn't find ip".
TEST_F(DnsmasqTest, UnknownNameStopsTheDialRetries) {
  auto r = NewResolver(ConfigWith({NS(server_->Addr())}));
  int attempts = 0;
  RunCo([&](asio::any_io_executor ex, const context::Context&) -> Task<void> {
    auto attempt = [&](const context::Context& c) -> Task<Result<common::net::ConnPtr>> {
      ++attempts;
      // A named local, because the dial refers to the options until its co_await is over. They
      // make the dialer resolve names through this test's resolver.
      component::dialer::Options opts{component::dialer::WithResolver(r->Main)};
      co_return co_await component::dialer::DialContext(c, "tcp", "www.nx.test:80", opts);
    };
    auto on_error = [](const Error&) {};
    // Five seconds leave room for further attempts, so a retry that did not stop would show in the
    // count below.
    auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), 5s);
    auto out = co_await tunnel::Retry<common::net::ConnPtr>(ctx, attempt, on_error);
    cancel();
    CO_ASSERT_FALSE(out);
    // The resolver's error has to stay recognisable after passing through the dialer and the retry
    // loop, since it is what tells this failure from one worth another attempt.
    EXPECT_TRUE(out.error().Is(component::resolver::ErrIPNotFound)) << out.error().Text();
  });
  EXPECT_EQ(attempts, 1);
}

// The executor's DNS step fills the slots that the dialer, the tunnel and the
// adapters read; with DNS off they are empty again.
TEST_F(DnsmasqTest, UpdateDNSFillsTheResolverSlots) {
  namespace slots = component::resolver;
  auto c = ConfigWith({NS(server_->Addr())});
  UpdateDNS(c, true);
  // A plain ASSERT works here, outside a coroutine. It also guards the look-ups below, which use
  // this slot.
  ASSERT_NE(slots::MainResolverSlot.Load(), nullptr);
  EXPECT_NE(slots::ProxyServerResolverSlot.Load(), nullptr);  // the main resolver stands in
  EXPECT_NE(slots::DirectResolverSlot.Load(), nullptr);
  RunCo([&](asio::any_io_executor, const context::Context& ctx) -> Task<void> {
    auto ip = co_await slots::ResolveIPWithResolver(ctx, "a.test", slots::MainResolverSlot.Load());
    CO_ASSERT_TRUE(ip);
    EXPECT_EQ(ip->String(), "127.1.1.1");
    auto missing = co_await slots::ResolveIPWithResolver(ctx, "www.nx.test", slots::ProxyServerResolverSlot.Load());
    CO_ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(slots::ErrIPNotFound)) << missing.error().Text();
  });
  // The slots are shared by the whole process, so switching DNS off is a check and a clean-up at
  // once. Left filled, they would carry this test's resolver into later ones.
  c.Enable = false;
  UpdateDNS(c, true);
  EXPECT_EQ(slots::MainResolverSlot.Load(), nullptr);
  EXPECT_EQ(slots::ProxyServerResolverSlot.Load(), nullptr);
  EXPECT_EQ(slots::DirectResolverSlot.Load(), nullptr);
  // Another process-wide switch, set to a known value for the tests that follow, whatever the two
  // updates left in it.
  slots::SetUseSystemHosts(true);
}

TEST_F(DnsmasqTest, DisabledIPv6GetsAnEmptyAuthoritativeAnswer) {
  // The parameter belongs to this one nameserver, while the configuration itself still has IPv6
  // on. The empty answer thus comes from the client's wrapper, not from a resolver-wide switch.
  auto r = NewResolver(ConfigWith({NS(server_->Addr(), "", {{"disable-ipv6", "true"}})}));
  RunCo([&](asio::any_io_executor, const context::Context& ctx) -> Task<void> {
    auto q = Query("v6off.test", msg::TypeAAAA);
    auto m = co_await r->ExchangeContext(ctx, q);
    CO_ASSERT_TRUE(m);
    EXPECT_TRUE(m->Answer.empty());
    EXPECT_TRUE(m->Hdr.Authoritative);
    EXPECT_EQ(m->Hdr.Rcode, msg::RcodeSuccess);
    // The made-up answer repeats the question, as a real server's would.
    EXPECT_EQ(m->Question, q.Question);
    auto v4 = co_await r->LookupIPv4(ctx, "v6off.test");
    EXPECT_TRUE(v4);
  });
  // `v6off.test` does have an AAAA record on the server, so an empty answer with no query counted
  // shows that it was never asked.
  EXPECT_EQ(server_->Queries("AAAA", "v6off.test"), 0);
  EXPECT_EQ(server_->Queries("A", "v6off.test"), 1);
}

// An IP filter that matches the main answer sends the question to the
// fallback; a domain filter skips the main nameservers; a policy wins over both.
TEST_F(DnsmasqTest, FallbackAndPolicies) {
  struct Named final : config::DomainMatcher {
    explicit Named(std::string n) : name(std::move(n)) {}
    bool MatchDomain(std::string_view host) const override { return host == name; }
    std::string Describe() const override { return name; }
    std::string name;
  };
  class IPMatcher final : public config::IPMatcher {
   public:
    // The family is tested first, because the four bytes are read only for an IPv4 address.
    bool MatchIp(const common::netip::Addr& ip) const override { return ip.Is4() && ip.As4()[0] == 10; }
    std::string Describe() const override { return "10/8"; }
  };
  RunCo([&](asio::any_io_executor ex, const context::Context& ctx) -> Task<void> {
    auto fallback = FakeServer::Start(ex, [](const Msg& q) {
      return std::optional<FakeAnswer>(FakeAnswer{AnswerWith(q, {"127.9.9.9"})});
    });
    auto c = ConfigWith({NS(server_->Addr())});
    c.Fallback = {NS(fallback->Addr())};
    c.FallbackIPFilter = {std::make_shared<IPMatcher>()};
    c.FallbackDomainFilter = {std::make_shared<Named>("fbonly.test")};
    config::Policy pol;
    pol.Domain = "+.pol.test";
    // An rcode nameserver has no server behind it: it answers REFUSED by itself.
    pol.NameServers = {NS("refused", "rcode")};
    config::Policy matcher;
    // This policy selects by a matcher object instead of a domain pattern, so both ways of
    // matching are covered.
    matcher.Matcher = std::make_shared<Named>("sf.test");
    matcher.NameServers = {NS(fallback->Addr())};
    c.NameServerPolicy = {pol, matcher};
    auto r = NewResolver(c);
    CO_ASSERT_EQ(r->Main->policy_.size(), 2u);

    auto x = co_await r->LookupIPv4(ctx, "x.test");  // main says 10.1.1.1: filtered
    CO_ASSERT_TRUE(x);
    EXPECT_EQ(Texts(*x), std::vector<std::string>{"127.9.9.9"});
    auto a = co_await r->LookupIPv4(ctx, "fbonly.test");  // domain filter: fallback only
    CO_ASSERT_TRUE(a);
    EXPECT_EQ(Texts(*a), std::vector<std::string>{"127.9.9.9"});
    auto pq = Query("www.pol.test", msg::TypeA);
    auto p = co_await r->ExchangeContext(ctx, pq);
    CO_ASSERT_TRUE(p);
    // Here REFUSED is a result, not a failure: the exchange succeeds and no other nameserver is
    // tried in its place.
    EXPECT_EQ(p->Hdr.Rcode, msg::RcodeRefused);
    EXPECT_TRUE(p->Answer.empty());
    auto m = co_await r->LookupIPv4(ctx, "sf.test");  // the matcher's nameserver
    CO_ASSERT_TRUE(m);
    EXPECT_EQ(Texts(*m), std::vector<std::string>{"127.9.9.9"});
    fallback->Stop();
  });
  EXPECT_EQ(server_->Queries("A", "fbonly.test"), 0);
  EXPECT_EQ(server_->Queries("A", "x.test"), 1);
  EXPECT_EQ(server_->Queries("A", "www.pol.test"), 0);
}

// LookupIP waits briefly for AAAA after A; without A it waits for AAAA as
// long as the query may run, and nothing at all is "couldn't find ip".
TEST(Resolver, LookupIPWaitsForIPv6) {
  struct Case {
    std::string what;
    bool a_ok;
    bool aaaa_ok;
    std::chrono::milliseconds aaaa_delay;
    std::vector<std::string> want;  // empty: "couldn't find ip"
  };
  const std::vector<Case> cases = {
      {"both at once", true, true, 0ms, {"10.0.0.1", "fd00::1"}},
      {"AAAA too late", true, true, 600ms, {"10.0.0.1"}},
      {"A fails, late AAAA is awaited", false, true, 600ms, {"fd00::1"}},
      {"both fail", false, false, 0ms, {}},
  };
  for (const auto& c : cases) {
    RunCo([&](asio::any_io_executor ex, const context::Context& ctx) -> Task<void> {
      auto server = FakeServer::Start(ex, [&](const Msg& q) {
        const bool v6 = q.Question.front().Qtype == msg::TypeAAAA;
        Msg m = AnswerWith(q, v6 ? std::vector<std::string>{"fd00::1"} : std::vector<std::string>{"10.0.0.1"});
        // A family that fails is a successful reply without records, not an error code. It still
        // has to count as having no address.
        if ((v6 && !c.aaaa_ok) || (!v6 && !c.a_ok)) m = AnswerWith(q, {});
        return std::optional<FakeAnswer>(FakeAnswer{m, v6 ? c.aaaa_delay : 0ms});
      });
      auto cfg = ConfigWith({NS(server->Addr())});
      // In milliseconds, and well below the 600 ms delay so that a slow machine does not blur the
      // two.
      cfg.IPv6Timeout = 100;
      auto r = NewResolver(cfg);
      auto got = co_await r->LookupIP(ctx, "host.test");
      if (c.want.empty()) {
        EXPECT_FALSE(got) << c.what;
        if (!got) {
          EXPECT_TRUE(got.error().Is(component::resolver::ErrIPNotFound)) << got.error().Text();
        }
      } else {
        // Adds the case and the error text, which the assertion on the next line does not print.
        if (!got) ADD_FAILURE() << c.what << ": " << got.error().Text();
        CO_ASSERT_TRUE(got);
        EXPECT_EQ(Texts(*got), c.want) << c.what;
      }
      // Let the late answers land before the server goes.
      asio::steady_timer t(ex, 700ms);
      // 700 ms is longer than the largest delay, 600 ms, so an AAAA answer that the look-up gave
      // up on is sent while the server is still there.
      co_await t.async_wait(kAwait);
      server->Stop();
    });
  }
}

TEST(Resolver, LiteralsAndEch) {
  RunCo([&](asio::any_io_executor ex, const context::Context& ctx) -> Task<void> {
    auto server = FakeServer::Start(ex, [](const Msg& q) {
      Msg m;
      m.SetReply(q);
      // The name arrives with its final dot, although the look-up is given "ech.test" without one.
      if (q.Question.front().Name == "ech.test.") {
        msg::RR rr;
        rr.Name = "ech.test.";
        rr.Type = msg::TypeHTTPS;
        rr.Ttl = 60;
        // Besides the ECH value the record carries an ALPN entry, a length byte and "h2", ahead of
        // it. The look-up has to pick its entry by key, not take the first.
        rr.Data = msg::SVCBData{1, ".", {{1, {2, 'h', '2'}}, {msg::SVCBKeyECH, {1, 2, 3}}}};
        m.Answer.push_back(rr);
      }
      return std::optional<FakeAnswer>(FakeAnswer{m});
    });
    auto r = NewResolver(ConfigWith({NS(server->Addr())}));
    auto ech = co_await r->ResolveECH(ctx, "ech.test");
    CO_ASSERT_TRUE(ech);
    EXPECT_EQ(*ech, (std::vector<std::uint8_t>{1, 2, 3}));
    // The server replies without error here, but with no records. That is a failure of its own for
    // ECH, with its own text.
    auto none = co_await r->ResolveECH(ctx, "plain.test");
    CO_ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(), "no ECH config found in DNS records");
    // A literal address of the wrong family is reported as such, which callers can tell from a
    // name that has no address.
    auto v6of4 = co_await r->LookupIPv6(ctx, "1.2.3.4");
    EXPECT_TRUE(!v6of4 && v6of4.error().Is(component::resolver::ErrIPVersion));
    auto v4of6 = co_await r->LookupIPv4(ctx, "::1");
    EXPECT_TRUE(!v4of6 && v4of6.error().Is(component::resolver::ErrIPVersion));
    // An IPv4-mapped IPv6 literal counts as IPv4 and comes back in its short form, 1.2.3.4.
    auto mapped = co_await r->LookupIPv4(ctx, "::ffff:1.2.3.4");
    CO_ASSERT_TRUE(mapped);
    EXPECT_EQ(Texts(*mapped), std::vector<std::string>{"1.2.3.4"});
    const Msg empty;
    // A message without a question is turned down with an error.
    auto noq = co_await r->ExchangeContext(ctx, empty);
    EXPECT_TRUE(!noq && noq.error().Text() == "should have one question at least");
    server->Stop();
  });
  // No nameservers means no main client, which is what Invalid() reports.
  EXPECT_TRUE(NewResolver(config::DNS{})->Invalid());
}

// A failing batch names the first failure beside its own text, and both can
// be found in it.
TEST(Resolver, AllFailedKeepsTheFirstError) {
  RunCo([&](asio::any_io_executor ex, const context::Context& ctx) -> Task<void> {
    auto server = FakeServer::Start(ex, [](const Msg& q) {
      Msg m;
      // SERVFAIL arrives as a well-formed reply, yet the batch has to treat it as a failed
      // request.
      m.SetRcode(q, msg::RcodeServerFailure);
      return std::optional<FakeAnswer>(FakeAnswer{m});
    });
    auto q = Query("x.test", msg::TypeTXT);
    Clients clients{NewClient(server->Addr(), nullptr, "", {}, nullptr, "")};
    // Calls the batch directly, so no cache, policy or fallback comes between the server's reply
    // and the error.
    auto r = co_await BatchExchange(ctx, clients, q);
    CO_ASSERT_FALSE(r.msg);
    EXPECT_EQ(r.msg.error().Text(), "all DNS requests failed, first error: server failure: SERVFAIL");
    server->Stop();
  });
}

TEST(Wrappers, ClientSubnetOnTheWire) {
  RunCo([&](asio::any_io_executor ex, const context::Context& ctx) -> Task<void> {
    auto server = FakeServer::Start(ex, [](const Msg& q) { return std::optional<FakeAnswer>(FakeAnswer{AnswerWith(q, {})}); });
    auto plain = NewClient(server->Addr(), nullptr, "", {}, nullptr, "");
    // `v4` and `keep` have the same settings and differ in the query they are given: `own` already
    // carries a subnet, `q` does not.
    auto v4 = WrapClientWithEdns0Subnet(plain, {{"ecs", "1.2.3.0/24"}});
    // An address without a prefix length stands for that single host, so 128 bits are expected on
    // the wire.
    auto v6 = WrapClientWithEdns0Subnet(plain, {{"ecs", "2001:db8::1"}});
    auto keep = WrapClientWithEdns0Subnet(plain, {{"ecs", "1.2.3.0/24"}});
    auto over = WrapClientWithEdns0Subnet(plain, {{"ecs", "1.2.3.0/24"}, {"ecs-override", "true"}});
    // A subnet that cannot be parsed leaves the client unwrapped: the same pointer comes back.
    EXPECT_EQ(WrapClientWithEdns0Subnet(plain, {{"ecs", "nonsense"}}), plain);

    auto q = Query("x.test", msg::TypeA);
    Msg own = q;
    msg::RR opt = msg::NewOPT();
    // In an OPT record the class field holds the UDP payload size, so 1232 is a size that the
    // wrapper must leave as it is.
    opt.Class = 1232;
    // Family 1 is IPv4, with a source prefix of 16 bits and a scope of 0. The 16 is what later
    // tells this option from the wrapper's 24.
    opt.As<msg::OPTData>()->Options.push_back({msg::EDNS0Subnet, msg::EncodeSubnet({1, 16, 0, *common::netip::ParseAddr("9.9.0.0")})});
    own.Extra.push_back(opt);
    (void)co_await v4->ExchangeContext(ctx, q);
    (void)co_await v6->ExchangeContext(ctx, q);
    (void)co_await keep->ExchangeContext(ctx, own);
    (void)co_await over->ExchangeContext(ctx, own);
    EXPECT_TRUE(q.Extra.empty());  // the caller's query stays as it was
    auto seen = server->Queries();
    // The four exchanges ran one after another, so the list is in their order: v4, v6, keep, over.
    // The size is checked first because the lines below index it.
    CO_ASSERT_EQ(seen.size(), 4u);
    auto subnet = [](const Msg& m) {
      // Exactly one OPT record: for `own` the wrapper has to work on the record that is there,
      // since a second one would make the message invalid.
      EXPECT_EQ(std::count_if(m.Extra.begin(), m.Extra.end(), [](const msg::RR& rr) { return rr.Type == msg::TypeOPT; }), 1);
      const auto& o = m.IsEdns0()->As<msg::OPTData>()->Options.front();
      return *msg::DecodeSubnet(o.Data);
    };
    EXPECT_EQ(subnet(seen[0]), (msg::Subnet{1, 24, 0, *common::netip::ParseAddr("1.2.3.0")}));
    EXPECT_EQ(subnet(seen[1]), (msg::Subnet{2, 128, 0, *common::netip::ParseAddr("2001:db8::1")}));
    // Without the override, the caller's own subnet wins over the configured one.
    EXPECT_EQ(subnet(seen[2]).SourceNetmask, 16);
    EXPECT_EQ(seen[2].IsEdns0()->Class, 1232);
    // With the override, the configured 24 bits replace the caller's 16.
    EXPECT_EQ(subnet(seen[3]).SourceNetmask, 24);
    server->Stop();
  });
}

TEST(Wrappers, DisabledTypesAndRcodes) {
  RunCo([&](asio::any_io_executor ex, const context::Context& ctx) -> Task<void> {
    auto server = FakeServer::Start(ex, [](const Msg& q) { return std::optional<FakeAnswer>(FakeAnswer{AnswerWith(q, {})}); });
    auto both = Transform({NS(server->Addr(), "", {{"disable-ipv4", "true"}, {"disable-ipv6", "true"}})}, nullptr).front();
    // "True" with a capital is not "true", so this client does not disable anything. The count of
    // two queries below depends on it.
    auto loose = Transform({NS(server->Addr(), "", {{"disable-ipv6", "True"}})}, nullptr).front();
    for (auto t : {msg::TypeA, msg::TypeAAAA}) {
      auto q = Query("x.test", t);
      // Set so that the check below can see the bit copied from the query into the made-up answer.
      q.Hdr.CheckingDisabled = true;
      auto m = co_await both->ExchangeContext(ctx, q);
      CO_ASSERT_TRUE(m);
      EXPECT_TRUE(m->Hdr.Response && m->Hdr.Authoritative && m->Hdr.RecursionAvailable && m->Hdr.CheckingDisabled);
      EXPECT_EQ(m->Hdr.Id, q.Hdr.Id);
    }
    // A disabled type behind another question is answered empty as well.
    auto mixed = Query("x.test", msg::TypeTXT);
    mixed.Question.push_back(Query("x.test", msg::TypeAAAA).Question.front());
    auto only_v6 = Transform({NS(server->Addr(), "", {{"disable-ipv6", "true"}})}, nullptr).front();
    auto empty = co_await only_v6->ExchangeContext(ctx, mixed);
    CO_ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->Answer.empty());
    // The first question is TXT, which is not disabled. One disabled type among the questions is
    // enough to answer the whole message here.
    EXPECT_EQ(empty->Question.front().Qtype, msg::TypeTXT);
    // Three exchanges so far, and none of them reached the server.
    EXPECT_TRUE(server->Queries().empty());
    auto txt = Query("x.test", msg::TypeTXT);
    (void)co_await both->ExchangeContext(ctx, txt);
    auto aaaa = Query("x.test", msg::TypeAAAA);
    (void)co_await loose->ExchangeContext(ctx, aaaa);
    // One is the TXT query through `both`, which lets other types pass, and the other is the AAAA
    // query through `loose`.
    EXPECT_EQ(server->Queries().size(), 2u);

    auto refused = NewRCodeClient("refused");
    EXPECT_EQ(refused->Address(), "rcode://refused");
    auto r = co_await refused->ExchangeContext(ctx, txt);
    // The code sits in an ordinary successful result, so callers have to look at the header to see
    // the refusal.
    EXPECT_TRUE(r && r->Hdr.Response && r->Hdr.Rcode == msg::RcodeRefused);
    server->Stop();
  });
}

TEST(SystemClient, ReadsTheResolverFile) {
  dnstest::TempDir dir;
  // Two kinds of comment, a commented-out server, a host name in place of an address and a line of
  // another kind: all are skipped. The link-local address keeps its zone, without which it could
  // not be reached.
  const auto conf = dir.Write("resolv.conf",
                              "; comment\nnameserver 127.0.0.1\n# nameserver 127.0.0.2\nnameserver host.name\n"
                              "search example\nnameserver fe80::1%lo\n");
  auto servers = ReadResolvConf(conf);
  ASSERT_TRUE(servers);
  EXPECT_EQ(*servers, (std::vector<std::string>{"127.0.0.1", "fe80::1%lo"}));
  auto missing = ReadResolvConf(dir.Path() + "/none");
  ASSERT_FALSE(missing);
  // The message names the file, so a wrong path shows in the error itself.
  EXPECT_EQ(missing.error().Text(), "failed to read " + dir.Path() + "/none: no such file or directory");

  RunCo([&](asio::any_io_executor ex, const context::Context& ctx) -> Task<void> {
    auto listed = FakeServer::Start(ex, [](const Msg& q) { return std::optional<FakeAnswer>(FakeAnswer{AnswerWith(q, {"10.0.0.1"})}); });
    auto fallback = FakeServer::Start(ex, [](const Msg& q) { return std::optional<FakeAnswer>(FakeAnswer{AnswerWith(q, {"10.0.0.2"})}); });
    SystemClientOptions o;
    o.path = dir.Write("one.conf", "nameserver 127.0.0.1\n");
    // The resolver file has no place for a port, so the fake server's port is given here.
    o.port = std::to_string(listed->Port());
    auto client = NewSystemClient(o);
    EXPECT_EQ(client->Address(), "system(udp://127.0.0.1:" + o.port + ")");
    auto q = Query("x.test", msg::TypeA);
    auto m = co_await client->ExchangeContext(ctx, q);
    CO_ASSERT_TRUE(m);
    EXPECT_EQ(MsgToIP(*m).front().String(), "10.0.0.1");

    // Only a blacklisted server: the defaults stand in.
    component::resolver::AddSystemDnsBlacklist({"127.0.0.1"});
    o.default_ns = {NewClient(fallback->Addr(), nullptr, "", {}, nullptr, "")};
    auto with_defaults = NewSystemClient(o);
    EXPECT_EQ(with_defaults->Address(), "system[defaultNS](udp://" + fallback->Addr() + ")");
    auto d = co_await with_defaults->ExchangeContext(ctx, q);
    component::resolver::RemoveSystemDnsBlacklist({"127.0.0.1"});
    CO_ASSERT_TRUE(d);
    EXPECT_EQ(MsgToIP(*d).front().String(), "10.0.0.2");

    // These options have no default nameservers, so with an unreadable file nothing is left to ask
    // and the exchange has to fail.
    SystemClientOptions gone;
    gone.path = dir.Path() + "/none";
    auto failing = co_await NewSystemClient(gone)->ExchangeContext(ctx, q);
    EXPECT_FALSE(failing);
    listed->Stop();
    fallback->Stop();
  });
}

}  // namespace
}  // namespace zentra::dns
