/*
 * Exercises dialing through a named proxy end to end over loopback sockets. A guard object
 * installs a one-entry proxy table, then RunTask drives a coroutine that opens a listener on port
 * 0, dials the address it reports and checks what arrives. The proxy table and the statistics
 * manager are process-wide, so list counts are compared with a value taken before the dial, never
 * with a fixed number. The slow-down test swaps the network for a scripted dialer whose call
 * counter shows which dials got through.
 */
#include "component/proxydialer/proxydialer.h"

#include <gtest/gtest.h>

#include "adapter/outbound/direct.h"
#include "adapter/outbound/http.h"
#include "common/net/socket/loopback.h"
#include "common/net/socket/udp_conn.h"
#include "component/dialer/dialer.h"
#include "component/resolver/resolver.h"
#include "testing/standin/standin.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"
#include "testing/bytes.h"

namespace zentra::component::proxydialer {
namespace {

namespace net = common::net;
using namespace std::chrono_literals;
using net::socket::RunTask;
using net::socket::TcpListener;
using net::socket::UdpConn;

// Success gives an empty string, so comparing with "" asserts success and a failing check prints
// the error text itself.
template <class R>
std::string ErrText(const R& r) {
  return r ? std::string() : r.error().Text();
}

using ::zentra::testing::Text;

// Installs a proxy table of DIRECT under "direct" for one test.
struct Table {
  Table() {
    tunnel::ProxyTable t;
    // The key "direct" is what look-ups use; the chain checked further down holds "DIRECT", so the
    // two spellings are not interchangeable.
    t["direct"] = config::NewStandInProxy(adapter::outbound::NewDirect());
    tunnel::UpdateProxies(std::move(t));
  }
  // Leaves an empty table rather than the previous one, so a test that dials by name needs its own
  // guard.
  ~Table() { tunnel::UpdateProxies({}); }
};

std::size_t Listed() {
  std::size_t n = 0;
  // The comma expression counts the entry and then yields true on each visit.
  tunnel::statistic::DefaultManager().Range([&](const auto&) { return ++n, true; });
  return n;
}

TEST(ProxyDialer, UnknownName) {
  Table table;
  auto d = NewByName("nope", std::make_shared<dialer::Dialer>());
  EXPECT_EQ(ErrText(d), "proxyName[nope] not found");
  // A known name is accepted with a null dialer; the result is only tested for success and not
  // dialed.
  EXPECT_TRUE(NewByName("direct", nullptr));
}

// Serves a single connection, sending back what it reads until a read or write fails. The listener
// is taken by reference and must outlive the accept.
Task<void> Echo(TcpListener& l) {
  auto c = co_await l.Accept();
  if (!c) co_return;
  std::byte buf[256];
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    if (!n || !co_await (*c)->Write(std::span(buf, *n))) break;
  }
}

// Streams through a proxy are listed among the connections and keep their
// own counts, but leave the engine-wide totals alone.
Task<void> StreamsAreTrackedNotTotalled(asio::any_io_executor ex) {
  const net::Addr any{"tcp", "127.0.0.1", 0};
  auto l = TcpListener::Listen(ex, any);
  asio::co_spawn(ex, Echo(*l), asio::detached);
  auto pd = NewByName("direct", std::make_shared<dialer::Dialer>());
  const auto ctx = context::Context::Background();
  // Both baselines are taken before the dial, since the manager may already hold entries and
  // totals.
  const auto before = Listed();
  const auto totals = tunnel::statistic::DefaultManager().Total(false);
  const std::string network = "tcp", address = l->LocalAddr().String();
  auto c = co_await (*pd)->DialContext(ctx, network, address);
  EXPECT_EQ(ErrText(c), "");
  if (!c) co_return;
  EXPECT_EQ(Listed(), before + 1);
  const std::string msg = "ping";
  co_await (*c)->Write(std::as_bytes(std::span(msg)));
  std::byte buf[16];
  auto n = co_await (*c)->Read(buf);
  EXPECT_EQ(Text(std::span(buf, n.value_or(0))), "ping");
  auto* tracker = net::FindCapability<tunnel::statistic::TcpTracker>(c->get());
  EXPECT_NE(tracker, nullptr);
  // EXPECT_NE does not stop the test, so the pointer is checked again before it is dereferenced.
  if (tracker != nullptr) {
    // The four bytes of "ping" were written once; the echoed copy does not add to the upload
    // count.
    EXPECT_EQ(tracker->Info().UploadTotal.load(), 4);
    EXPECT_EQ(tracker->Info().Chain, constant::Chain{"DIRECT"});
    EXPECT_EQ(tracker->Info().Metadata.Type, constant::Type::INNER);
  }
  EXPECT_EQ(tunnel::statistic::DefaultManager().Total(false), totals);
  (void)(*c)->Close();
  // The entry must go at Close itself: the connection object is still held here and is released
  // one line later.
  EXPECT_EQ(Listed(), before);
  c->reset();
  l->Close();
}

TEST(ProxyDialer, StreamsAreTrackedNotTotalled) {
  Table table;
  RunTask(StreamsAreTrackedNotTotalled);
}

// A datagram dial to a host name resolves through the proxy's packet
// connection and is bound to the resolved address.
Task<void> DatagramDialResolvesName(asio::any_io_executor ex) {
  const net::Addr any{"udp", "127.0.0.1", 0};
  auto server = UdpConn::Listen(ex, any);
  const auto port = (*server)->LocalAddr().port;
  auto pd = NewByName("direct", std::make_shared<dialer::Dialer>());
  const auto ctx = context::Context::Background();
  // A name in place of the literal address forces a resolution step; the port is the one the
  // system gave the server socket.
  const std::string network = "udp", address = fmt::format("localhost:{}", port);
  auto c = co_await (*pd)->DialContext(ctx, network, address);
  EXPECT_EQ(ErrText(c), "");
  if (!c) co_return;
  // The peer must read back as the resolved address, not as "localhost".
  EXPECT_EQ((*c)->RemoteAddr().host, "127.0.0.1");
  EXPECT_EQ((*c)->RemoteAddr().port, port);
  const std::string msg = "dgram";
  co_await (*c)->Write(std::as_bytes(std::span(msg)));
  std::byte buf[16];
  auto got = co_await (*server)->ReadFrom(buf);
  // A failed receive counts as size 0, so the check fails on empty text instead of reading a
  // buffer that was never filled.
  EXPECT_EQ(Text(std::span(buf, got ? got->size : 0)), "dgram");
  (void)(*c)->Close();
  (void)(*server)->Close();
}

TEST(ProxyDialer, DatagramDialResolvesName) {
  Table table;
  // "localhost" comes from the system hosts file, which a configuration
  // with DNS enabled turns on.
  resolver::SetUseSystemHosts(true);
  RunTask(DatagramDialResolvesName);
  // The switch is process-wide, so it returns to its default of off for the tests that follow.
  resolver::SetUseSystemHosts(false);
}

// An http adapter with "dialer-proxy" reaches its server through the named
// proxy, and that hop is listed among the connections.
Task<void> AdapterDialsThroughNamedProxy(asio::any_io_executor ex) {
  const net::Addr any{"tcp", "127.0.0.1", 0};
  auto l = TcpListener::Listen(ex, any);
  asio::co_spawn(
      ex,
      [](TcpListener& l) -> Task<void> {
        auto c = co_await l.Accept();
        if (!c) co_return;
        std::byte buf[512];
        std::string req;
        // The request can arrive in pieces, so reads are joined until the blank line that ends an
        // HTTP header.
        while (req.find("\r\n\r\n") == std::string::npos) {
          auto n = co_await (*c)->Read(buf);
          if (!n) co_return;
          req += Text(std::span(buf, *n));
        }
        const std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
        co_await (*c)->Write(std::as_bytes(std::span(reply)));
        // Keeps the accepted connection in scope until the client sends or closes, so the hop
        // stays up while the test counts it.
        co_await (*c)->Read(buf);
      }(*l),
      asio::detached);
  adapter::outbound::HttpOption o;
  o.Name = "chained";
  o.Server = "127.0.0.1";
  o.Port = l->LocalAddr().port;
  o.Basic.DialerProxy = "direct";
  auto h = adapter::outbound::NewHttp(o);
  const auto before = Listed();
  constant::Metadata m;
  m.Host = "example.test";
  m.DstPort = 443;
  const auto ctx = context::Context::Background();
  auto c = co_await (*h)->DialContext(ctx, m);
  EXPECT_EQ(ErrText(c), "");
  if (!c) co_return;
  EXPECT_EQ(Listed(), before + 1);
  (void)(*c)->Close();
  EXPECT_EQ(Listed(), before);
}

TEST(ProxyDialer, AdapterDialsThroughNamedProxy) {
  Table table;
  RunTask(AdapterDialsThroughNamedProxy);
}

// Fails while `fail` is set; counts its calls.
class Flaky final : public SingDialer {
 public:
  Task<Result<net::ConnPtr>> DialContext(const context::Context&, std::string, common::buf::SocksAddr) override {
    // Counted before the failure check, so refused calls are included.
    ++calls;
    if (fail) co_return Fail(Error("refused"));
    auto pair = co_await net::socket::LoopbackPair();
    co_return net::ConnPtr(std::move(pair->first));
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context&, common::buf::SocksAddr) override {
    ++calls;
    // Fails whatever `fail` holds; the slow-down test uses it only as a failing call.
    co_return Fail(Error("refused"));
  }
  void SetDialer(std::shared_ptr<constant::Dialer>) override {}
  int calls = 0;
  bool fail = true;
};

// The first eleven failures in a row pass at once; from the twelfth call each
// waits the next back-off step; one success resets both counts.
Task<void> SlowDownAfterElevenFailures(asio::any_io_executor) {
  auto flaky = std::make_shared<Flaky>();
  // Shares ownership of the scripted dialer, so the test can flip `fail` and read `calls` between
  // dials.
  SlowDownSingDialer sd(flaky, slowdown::Backoff(2, false, 1ms, 4ms));
  const auto ctx = context::Context::Background();
  const auto to = common::buf::SocksAddr::Parse("127.0.0.1", 9);
  const std::string network = "tcp";
  for (int i = 0; i < 11; ++i) co_await sd.DialContext(ctx, network, to);
  EXPECT_EQ(sd.Slowdown().ErrTimes(), 11);
  EXPECT_EQ(sd.Slowdown().backoff().Attempt(), 0);
  // The twelfth call is a packet listen after eleven stream dials, which shows that both kinds
  // feed one failure count.
  co_await sd.ListenPacket(ctx, to);
  EXPECT_EQ(sd.Slowdown().backoff().Attempt(), 1);
  flaky->fail = false;
  auto ok = co_await sd.DialContext(ctx, network, to);
  EXPECT_TRUE(ok);
  EXPECT_EQ(sd.Slowdown().ErrTimes(), 0);
  EXPECT_EQ(sd.Slowdown().backoff().Attempt(), 0);
  // 11 failed dials, 1 failed listen and 1 success make 13.
  EXPECT_EQ(flaky->calls, 13);

  // An ended context during the wait fails the call without dialing.
  flaky->fail = true;
  // The success cleared the count, so eleven fresh failures are needed before the next call has a
  // wait to be cancelled in.
  for (int i = 0; i < 11; ++i) co_await sd.DialContext(ctx, network, to);
  auto [ended, cancel] = context::WithCancel(ctx);
  cancel();
  auto r = co_await sd.DialContext(ended, network, to);
  EXPECT_TRUE(!r && r.error().Is(context::ErrCanceled));
  // 13 + 11 = 24: the cancelled call adds nothing.
  EXPECT_EQ(flaky->calls, 24);
}

TEST(SlowDownSingDialer, SlowDownAfterElevenFailures) { RunTask(SlowDownAfterElevenFailures); }

TEST(ByNameSingDialer, EmptyNameDialsDirectlyAndMissingNameFails) {
  Table table;
  RunTask([](asio::any_io_executor ex) -> Task<void> {
    const net::Addr any{"tcp", "127.0.0.1", 0};
    auto l = TcpListener::Listen(ex, any);
    asio::co_spawn(ex, Echo(*l), asio::detached);
    const auto ctx = context::Context::Background();
    const auto to = common::buf::SocksAddr::Parse("127.0.0.1", l->LocalAddr().port);
    const std::string network = "tcp";
    auto plain = NewByNameSingDialer(std::make_shared<dialer::Dialer>(), "");
    auto c = co_await plain->DialContext(ctx, network, to);
    EXPECT_EQ(ErrText(c), "");
    // Creating the dialer succeeds even for an unknown name; the error appears at the dial,
    // whereas NewByName reports it at once.
    auto missing = NewByNameSingDialer(std::make_shared<dialer::Dialer>(), "gone");
    auto m = co_await missing->DialContext(ctx, network, to);
    EXPECT_EQ(ErrText(m), "proxyName[gone] not found");
    if (c) (void)(*c)->Close();
  });
}

}  // namespace
}  // namespace zentra::component::proxydialer
