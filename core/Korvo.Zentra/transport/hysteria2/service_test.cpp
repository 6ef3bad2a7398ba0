// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "common/net/socket/udp_conn.h"
#include "testing/bytes.h"
#include "testing/io_loop.h"
#include "transport/hysteria2/client.h"
#include "transport/hysteria2/protocol.h"
#include "transport/hysteria2/server.h"

namespace zentra::transport::hysteria2 {
namespace {

namespace net = common::net;
using namespace std::chrono_literals;

// GoogleTest's ASSERT macros expand to a plain return, which a coroutine may not contain, so this
// records the failure and leaves with co_return instead. It ends just the enclosing Task<void>,
// and whatever follows, such as the Close calls at the end of a test, is skipped.
#define HY2_CO_ASSERT(cond)            \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

// Supplies the client with loopback UDP sockets and turns its server address into an Addr without
// any name lookup. The bind address ListenPacket is given is ignored; port 0 has the system pick a
// free one, so parallel runs do not collide.
class Hy2TestDialer final : public PacketDialer {
 public:
  Task<Result<PacketConnPtr>> ListenPacket(const Addr&) override {
    auto ex = co_await asio::this_coro::executor;
    auto s = net::socket::UdpConn::Listen(ex, {"udp", "127.0.0.1", 0});
    if (!s) co_return Fail(s.error());
    PacketConnPtr pc = std::move(*s);
    co_return pc;
  }
  Task<Result<Addr>> RemoteAddr(const std::string& a) override {
    const auto colon = a.rfind(':');
    Addr out{"udp", a.substr(0, colon), static_cast<std::uint16_t>(std::stoi(a.substr(colon + 1)))};
    co_return out;
  }
};

// Echoes a proxy stream until its end.
Task<void> Hy2Echo(std::string, ConnPtr c, std::string, Addr) {
  std::vector<std::byte> buf(64 << 10);
  for (;;) {
    auto n = co_await c->Read(buf);
    // A failed read and a read of zero bytes both end the echo; zero is how the client's
    // half-close shows up here.
    if (!n || *n == 0) break;
    if (auto w = co_await c->Write(std::span(buf).first(*n)); !w) break;
  }
  // Ends the server's sending direction so the client's read loop sees the end after the last
  // echoed byte. The cast is needed because half-closing is a separate interface from Conn.
  if (auto* h = dynamic_cast<net::HalfCloser*>(c.get())) (void)h->CloseWrite();
  // The stream is released when this coroutine finishes, so the pause keeps it around a little
  // longer after the half-close.
  co_await zentra::testing::Sleep(200ms);
}

// A server with one user, "alice" with password "secret", whose handlers echo what they get and
// note the user's name. The handlers capture `this`, so the fixture has to outlive the sessions it
// serves. Tests adjust `config` before Start, and Client works only after it.
struct Hy2Fixture {
  std::shared_ptr<ServiceConfig> config = std::make_shared<ServiceConfig>();
  ServicePtr service;
  std::vector<Addr> sockets;
  std::vector<std::string> users_seen;
  Hy2Fixture() {
    auto tls = quic::NewServerTLS("", "", {}, "", "", nullptr);
    config->tls = *tls;
    config->users = {{"secret", "alice"}};
    // Not a coroutine itself: the name is noted as soon as the service calls the handler, and
    // Hy2Echo's task is passed back. `user` is copied first because the next line moves it away.
    config->tcp = [this](std::string user, ConnPtr c, std::string a, Addr s) {
      users_seen.push_back(user);
      return Hy2Echo(std::move(user), std::move(c), std::move(a), std::move(s));
    };
    // This one is a coroutine, and its captured `this` lives in the closure rather than in the
    // coroutine frame. It is used before the first co_await and not after it.
    config->udp_handler = [this](std::string user, PacketConnPtr pc, Addr) -> Task<void> {
      users_seen.push_back(user);
      std::vector<std::byte> buf(65536);
      for (;;) {
        // `from` is the destination the client asked for. Handing it back to WriteTo makes the
        // reply look as if it came from that host, which the fragment test relies on. The loop
        // ends when the session reads as ended.
        auto r = co_await pc->ReadFrom(buf);
        if (!r) break;
        (void)co_await pc->WriteTo(std::span(buf).first(r->size), r->from);
      }
    };
  }
  Task<Result<void>> Start(int sockets = 1) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<PacketConnPtr> socks;
    for (int i = 0; i < sockets; ++i) {
      auto s = net::socket::UdpConn::Listen(ex, {"udp", "127.0.0.1", 0});
      if (!s) co_return Fail(s.error());
      // The address is noted before the socket moves into the service. `this->` is needed because
      // the parameter `sockets`, a count, hides the member of that name.
      this->sockets.push_back((*s)->LocalAddr());
      socks.push_back(std::move(*s));
    }
    auto s = Service::New(ex, config, std::move(socks));
    if (!s) co_return Fail(s.error());
    service = *s;
    // The accept loop runs beside the test and holds its own reference, so the service stays alive
    // until Serve returns, even if the fixture goes first.
    asio::co_spawn(ex, [svc = service]() -> Task<void> { (void)co_await svc->Serve(); }, asio::detached);
    co_return Result<void>{};
  }
  ClientConfig Client(std::string password = "secret") const {
    ClientConfig c;
    c.server_addr = service->LocalAddr().String();
    c.password = std::move(password);
    c.salamander = config->salamander;
    c.quic.tls.insecure_skip_verify = true;
    c.quic.tls.server_name = "localhost";
    c.quic.config.max_idle_timeout = 5s;
    return c;
  }
};

// FNV-1a style: XOR in a byte, then multiply, so the order of the bytes matters as well as their
// values. Comparing two sums keeps a failure message to two numbers instead of 8 MiB of bytes.
std::uint64_t Hy2Sum(std::span<const std::byte> b, std::uint64_t h = 1469598103934665603ull) {
  for (auto x : b) h = (h ^ static_cast<std::uint8_t>(x)) * 1099511628211ull;
  return h;
}

struct RelayCase {
  const char* name;
  std::string salamander;
};
class Hy2Relay : public ::testing::TestWithParam<RelayCase> {};

// Sends 8 MiB through the echo handler while reading it back. Both directions have to run at once:
// if the test wrote everything first, unread echo data could fill the flow-control windows and
// stall both ends.
TEST_P(Hy2Relay, EightMebibytesBothWaysAreByteExact) {
  testing::IoLoop loop;
  // The lambda is called in place, and its closure lives until the end of the full expression,
  // that is until Run returns. That keeps the captured references valid across suspensions.
  loop.Run([&]() -> Task<void> {
    Hy2Fixture f;
    f.config->salamander = GetParam().salamander;
    f.config->recv_bps = 200'000'000;
    HY2_CO_ASSERT(co_await f.Start());
    auto cc = f.Client();
    cc.send_bps = 200'000'000;
    std::vector<Negotiated> seen;
    cc.on_negotiated = [&seen](const Negotiated& n) { seen.push_back(n); };
    auto client = std::make_shared<Client>(cc);
    auto dialer = std::make_shared<Hy2TestDialer>();
    auto c = co_await client->DialTCP("example.com:80", dialer);
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      co_return;
    }
    std::shared_ptr<net::Conn> conn(std::move(*c));
    constexpr std::size_t kSize = 8 << 20;
    std::vector<std::byte> data(kSize);
    // `i * 131` alone repeats every 256 bytes; `i / 4096` shifts it by one for each 4 KiB, so byte
    // 0 is 0 and byte 4096 is 1. A lost or swapped 4 KiB block therefore shows, as the whole
    // pattern repeats only after 1 MiB.
    for (std::size_t i = 0; i < kSize; ++i) data[i] = static_cast<std::byte>((i * 131 + i / 4096) & 0xff);
    auto ex = co_await asio::this_coro::executor;
    // The sender shares ownership of `conn` but merely borrows `data` from this frame. On the
    // normal path the read loop below ends after the sender's half-close has come back as an end,
    // so the data is no longer in use by then.
    asio::co_spawn(
        ex,
        [conn, &data]() -> Task<void> {
          for (std::size_t off = 0; off < data.size(); off += 32768) {
            if (!co_await conn->Write(std::span(data).subspan(off, std::min<std::size_t>(32768, data.size() - off))))
              co_return;
          }
          (void)dynamic_cast<net::HalfCloser&>(*conn).CloseWrite();
        },
        asio::detached);
    std::vector<std::byte> got;
    std::vector<std::byte> buf(65536);
    (void)conn->SetReadDeadline(net::Clock::now() + 30s);
    for (;;) {
      auto n = co_await conn->Read(buf);
      // A missed deadline leaves the loop just like a normal end; the size and sum checks below
      // tell the two apart.
      if (!n || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(got.size(), kSize);
    EXPECT_EQ(Hy2Sum(got), Hy2Sum(data));
    HY2_CO_ASSERT(seen.size() == 1u);
    // The client's send rate and the server's receive rate are both 200'000'000, so the smaller of
    // the two is that same number, with Brutal on.
    EXPECT_EQ(seen[0], (Negotiated{true, 200'000'000}));
    EXPECT_EQ(f.users_seen, std::vector<std::string>{"alice"});
    (void)conn->Close();
    (void)client->Close();
    f.service->Close();
  }());
}

// The generator's names become test suffixes, so they must be unique and alphanumeric; the runs
// end in /plain and /salamander.
INSTANTIATE_TEST_SUITE_P(Carriers, Hy2Relay,
                         ::testing::Values(RelayCase{"plain", ""}, RelayCase{"salamander", "obfs-pass"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Hy2Service, ADownloadSpanningHopsStaysOnOneConnection) {
  testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    Hy2Fixture f;
    // The server sends at 4 MB/s: 8 MiB take two seconds, over several hops.
    f.config->send_bps = 4'000'000;
    HY2_CO_ASSERT(co_await f.Start(3));
    auto cc = f.Client();
    // Announcing a receive rate is what makes the server pace itself: min(4'000'000, 4'000'000)
    // under Brutal. Without it the server would run BBR and the lower time bound below would mean
    // nothing.
    cc.recv_bps = 4'000'000;
    std::string ports;
    // Builds the port list for hopping, for example "4001,4002,4003" from three sockets. With a
    // hop every 500 ms, about four fall into the transfer.
    for (const auto& a : f.sockets) ports += (ports.empty() ? "" : ",") + std::to_string(a.port);
    cc.server_ports = ports;
    cc.hop_interval = 500ms;
    auto client = std::make_shared<Client>(cc);
    auto c = co_await client->DialTCP("example.com:80", std::make_shared<Hy2TestDialer>());
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      co_return;
    }
    // Kept for comparison after the transfer: a client that had quietly reconnected would hold
    // another session by then.
    auto first = client->Session();
    std::vector<std::byte> data(8 << 20, std::byte{0x5a});
    std::shared_ptr<net::Conn> conn(std::move(*c));
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [conn, &data]() -> Task<void> {
          (void)co_await conn->Write(data);
          (void)dynamic_cast<net::HalfCloser&>(*conn).CloseWrite();
        },
        asio::detached);
    std::size_t got = 0;
    std::vector<std::byte> buf(65536);
    (void)conn->SetReadDeadline(net::Clock::now() + 30s);
    const auto start = net::Clock::now();
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n || *n == 0) break;
      got += *n;
    }
    EXPECT_EQ(got, data.size());
    // 8'388'608 bytes at 4'000'000 per second take about 2.1 s. Half of that leaves room for
    // bursts and still shows that the rate was applied.
    EXPECT_GT(net::Clock::now() - start, 1s);
    EXPECT_EQ(client->Session(), first);
    EXPECT_EQ(f.service->Connections(), 1u);
    (void)conn->Close();
    (void)client->Close();
    f.service->Close();
  }());
}

TEST(Hy2Service, ALargeDatagramComesBackWholeInFragments) {
  testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    Hy2Fixture f;
    HY2_CO_ASSERT(co_await f.Start());
    auto client = std::make_shared<Client>(f.Client());
    auto dialer = std::make_shared<Hy2TestDialer>();
    auto pc = co_await client->DialUDP(dialer);
    if (!pc) {
      ADD_FAILURE() << pc.error().Text();
      co_return;
    }
    // Both payloads go through one session, first a small one, then one of 3000 bytes, more than a
    // 1500-byte Ethernet frame holds.
    for (std::size_t size : {std::size_t{100}, std::size_t{3000}}) {
      std::vector<std::byte> payload(size);
      for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::byte>(i * 7);
      // Nothing is sent to this address. It travels to the echo handler as the destination and
      // returns as the source, so the checks below cover its encoding both ways.
      const Addr to{"udp", "1.2.3.4", 53};
      HY2_CO_ASSERT(co_await (*pc)->WriteTo(payload, to));
      (void)(*pc)->SetReadDeadline(net::Clock::now() + 5s);
      std::vector<std::byte> buf(65536);
      auto r = co_await (*pc)->ReadFrom(buf);
      if (!r) {
        ADD_FAILURE() << r.error().Text();
        co_return;
      }
      EXPECT_EQ(r->size, size);
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));
      EXPECT_EQ(r->from.host, "1.2.3.4");
      EXPECT_EQ(r->from.port, 53);
    }
    // A single entry after two payloads: the handler runs once per session, not once per datagram.
    EXPECT_EQ(f.users_seen, std::vector<std::string>{"alice"});
    (void)client->Close();
    f.service->Close();
  }());
}

TEST(Hy2Service, AWrongPasswordGetsTheMasqueradeAnswer) {
  testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    Hy2Fixture f;
    HY2_CO_ASSERT(co_await f.Start());
    auto client = std::make_shared<Client>(f.Client("wrong"));
    auto dialer = std::make_shared<Hy2TestDialer>();
    auto c = co_await client->DialTCP("example.com:80", dialer);
    HY2_CO_ASSERT(!c);
    EXPECT_EQ(c.error().Text(), "auth error, code: 404");
    // The service shares this config object, so a handler set after Start answers the next
    // attempt. The second dial also shows that the client asks again after a refusal rather than
    // repeating the old error.
    f.config->masquerade = [](common::http::ServerRequest) -> Task<common::http::ServerResponse> {
      common::http::ServerResponse r;
      r.status = 418;
      co_return r;
    };
    auto again = co_await client->DialTCP("example.com:80", dialer);
    HY2_CO_ASSERT(!again);
    EXPECT_EQ(again.error().Text(), "auth error, code: 418");
    EXPECT_TRUE(f.users_seen.empty());
    (void)client->Close();
    f.service->Close();
  }());
}

// Uses a bare QUIC connection in place of Client, because Client would authenticate before opening
// a proxy stream.
TEST(Hy2Service, AProxyStreamBeforeTheAuthenticationIsRefused) {
  testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    Hy2Fixture f;
    HY2_CO_ASSERT(co_await f.Start());
    auto ex = co_await asio::this_coro::executor;
    auto sock = net::socket::UdpConn::Listen(ex, {"udp", "127.0.0.1", 0});
    HY2_CO_ASSERT(sock);
    quic::DialOptions o;
    o.remote = f.service->LocalAddr();
    o.tls.insecure_skip_verify = true;
    o.tls.next_protos = {"h3"};
    o.config.enable_datagrams = true;
    auto conn = co_await quic::DialSingle(std::move(*sock), o);
    HY2_CO_ASSERT(conn);
    auto s = co_await (*conn)->OpenStream();
    HY2_CO_ASSERT(s);
    const auto req = TCPRequest("example.com:80", 0);
    HY2_CO_ASSERT(co_await (*s)->Write(req));
    (void)(*s)->SetReadDeadline(net::Clock::now() + 5s);
    std::array<std::byte, 64> buf;
    auto n = co_await (*s)->Read(buf);
    HY2_CO_ASSERT(!n);
    // The error kind matters: a server that ignored the stream would run into the 5 s deadline,
    // which also fails the read but is not a stream reset.
    EXPECT_TRUE(n.error().Is(quic::ErrStreamReset)) << n.error().Text();
    EXPECT_TRUE(f.users_seen.empty());
    (*conn)->CloseWithError(0x100, "");
    f.service->Close();
  }());
}

TEST(Hy2Negotiation, EachSideChoosesFromTheRates) {
  // Rates pair up crosswise: the client's up with the server's down, and the client's down with
  // the server's up. An empty Negotiated stands for BBR.
  struct Row {
    std::uint64_t client_up, client_down, server_up, server_down;
    bool ignore;
    Negotiated client, server;
  };
  const Row rows[] = {
      // Both sides know their rates: Brutal at the smaller of each pair.
      {10'000'000, 20'000'000, 15'000'000, 5'000'000, false, {true, 5'000'000}, {true, 15'000'000}},
      // The client announces no receive rate: the server runs BBR.
      {10'000'000, 0, 15'000'000, 5'000'000, false, {true, 5'000'000}, {}},
      // The server sets no receive rate: the client's own rate holds.
      {10'000'000, 20'000'000, 0, 0, false, {true, 10'000'000}, {true, 20'000'000}},
      // Neither sets a send rate and the server leaves it open: BBR on the client.
      {0, 20'000'000, 0, 0, false, {}, {true, 20'000'000}},
      // The server ignores client rates: it answers "auto", both run BBR.
      {10'000'000, 20'000'000, 15'000'000, 5'000'000, true, {}, {}},
  };
  for (const auto& r : rows) {
    // What the server would send the client as its receive rate. A server_down of 0 becomes "0",
    // which the client takes as no limit, unlike "auto", which turns Brutal off.
    const std::string answer = r.ignore ? "auto" : std::to_string(r.server_down);
    EXPECT_EQ(ClientNegotiate(r.client_up, answer), r.client) << answer;
    EXPECT_EQ(ServerNegotiate(r.client_down, r.server_up, r.ignore), r.server) << r.client_down;
  }
}

// Runs the first and last rows of the table above over a real connection, to show that the
// negotiated values reach both ends' callbacks.
TEST(Hy2Negotiation, BothEndsInstallWhatTheTableSays) {
  testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    for (bool ignore : {false, true}) {
      Hy2Fixture f;
      f.config->send_bps = 15'000'000;
      f.config->recv_bps = 5'000'000;
      f.config->ignore_client_bandwidth = ignore;
      std::vector<std::pair<Negotiated, std::uint64_t>> server_seen;
      f.config->on_negotiated = [&](const Negotiated& n, std::uint64_t rx) { server_seen.emplace_back(n, rx); };
      HY2_CO_ASSERT(co_await f.Start());
      auto cc = f.Client();
      cc.send_bps = 10'000'000;
      cc.recv_bps = 20'000'000;
      std::vector<Negotiated> client_seen;
      cc.on_negotiated = [&](const Negotiated& n) { client_seen.push_back(n); };
      auto client = std::make_shared<Client>(cc);
      auto c = co_await client->DialTCP("example.com:80", std::make_shared<Hy2TestDialer>());
      HY2_CO_ASSERT(c);
      // Both callbacks must have run exactly once by the time DialTCP returns, so the indexing
      // below is valid.
      HY2_CO_ASSERT(client_seen.size() == 1 && server_seen.size() == 1);
      const Negotiated want_client = ignore ? Negotiated{} : Negotiated{true, 5'000'000};
      const Negotiated want_server = ignore ? Negotiated{} : Negotiated{true, 15'000'000};
      EXPECT_EQ(client_seen[0], want_client);
      EXPECT_EQ(server_seen[0].first, want_server);
      // The announced rate is reported even when the server ignores it for its own choice.
      EXPECT_EQ(server_seen[0].second, 20'000'000u);
      (void)(*c)->Close();
      (void)client->Close();
      f.service->Close();
    }
  }());
}

}  // namespace
}  // namespace zentra::transport::hysteria2
