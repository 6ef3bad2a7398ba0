// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/tuic/server.h"

#include <gtest/gtest.h>

#include <thread>


#include <boost/asio/detached.hpp>

#include "common/net/relay.h"
#include "common/net/socket/udp_conn.h"
#include "component/ca/ca.h"
#include "testing/bytes.h"
#include "testing/io_loop.h"
#include "testing/quic_peer.h"
#include "transport/tuic/pool.h"
#include "transport/tuic/v4/client.h"
#include "transport/tuic/v4/protocol.h"
#include "transport/tuic/v5/client.h"
#include "transport/tuic/v5/protocol.h"

namespace zentra::transport::tuic {
namespace {

using zentra::testing::B;
using zentra::testing::WaitUntilAsync;

constexpr std::array<std::uint8_t, 16> kUuid{0x8e, 0x1a, 0x2f, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 1};
constexpr std::string_view kUuidText = "8e1a2f00-0000-4000-8000-000000000001";

std::string HexOf(std::span<const std::byte> b) {
  std::string out;
  for (auto x : b) out += fmt::format("{:02x}", static_cast<unsigned>(x));
  return out;
}

// What the server's TCP callback saw, and an echo of each stream.
struct Seen {
  std::vector<std::string> destinations;
  std::vector<std::string> users;
  std::vector<std::size_t> packet_sizes;
  std::vector<std::string> sources;
  constant::UDPPacketPtr last_packet;
  /// The server's controller window when each stream arrived.
  std::vector<std::int64_t> server_windows;
};

// The window of the engine's controller on the connection of stream `c`.
std::int64_t ControllerWindow(net::Conn& c) {
  auto* s = net::FindCapability<quic::Stream>(c);
  return s ? s->ConnectionStat().controller_window : -1;
}

Task<Result<void>> Echo(net::ConnPtr c) {
  std::array<std::byte, 16384> buf;
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    if (!co_await c->Write(std::span(buf.data(), *n))) break;
  }
  co_return c->Close();
}

class NoDialer final : public constant::Dialer {
 public:
  Task<Result<net::ConnPtr>> DialContext(const context::Context&, std::string, std::string) override {
    co_return Fail(Error("unused"));
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context&, std::string, std::string,
                                                constant::net_addr) override {
    co_return Fail(Error("unused"));
  }
};

struct Fixture {
  asio::any_io_executor ex;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::unique_ptr<common::net::socket::UdpConn> socket;  ///< the server's, as the inbound keeps it
  ServerPtr server;
  quic::TransportPtr client_transport;
  NoDialer dialer;

  explicit Fixture(asio::any_io_executor e, std::chrono::milliseconds auth_timeout = std::chrono::seconds(3),
                   bool users = true, std::string controller = "bbr", int cwnd = 0)
      : ex(std::move(e)) {
    auto udp = [&] { return std::move(*common::net::socket::UdpConn::Listen(ex, {"udp", "127.0.0.1", 0})); };
    auto pem = component::ca::NewRandomTLSKeyPair("p256");
    auto o = std::make_shared<ServerOption>();
    o->TlsConfig = *quic::NewServerTLS(pem->certificate_pem, pem->private_key_pem, {"h3"}, "", "", nullptr);
    o->QuicConfig.enable_datagrams = true;
    if (users) o->Users[kUuid] = "secret";
    o->AuthenticationTimeout = auth_timeout;
    o->CongestionController = std::move(controller);
    o->CWND = cwnd;
    auto s = seen;
    if (users) o->Tokens = {v4::GenTKN("other"), v4::GenTKN("tok")};
    // As the inbound does: the relay runs in a task of its own.
    o->TcpFn = [s, ex = ex](net::ConnPtr c, Bytes destination, Additions additions) -> Task<Result<void>> {
      constant::Metadata m;
      for (auto& add : additions) add(m);
      s->users.push_back(m.InUser);
      s->destinations.push_back(HexOf(destination));
      s->server_windows.push_back(ControllerWindow(*c));
      if (HexOf(destination).starts_with("030e")) co_return Fail(Error("refused"));  // "refuse.example"
      asio::co_spawn(ex, [c = std::move(c)]() mutable -> Task<void> { (void)co_await Echo(std::move(c)); },
                     asio::detached);
      co_return Result<void>{};
    };
    o->MaxUdpRelayPacketSize = 1373;
    o->UdpFn = [s, ex = ex](Bytes destination, constant::UDPPacketPtr p, Additions additions) -> Result<void> {
      constant::Metadata m;
      for (auto& add : additions) add(m);
      s->users.push_back(m.InUser);
      s->destinations.push_back(HexOf(destination));
      s->packet_sizes.push_back(p->Data().size());
      s->sources.push_back(p->LocalAddr().host);
      s->last_packet = p;
      // Echoes the payload back as coming from 10.0.0.9:5353.
      asio::co_spawn(
          ex,
          [p]() -> Task<void> {
            Bytes copy(p->Data().begin(), p->Data().end());
            const net::Addr from{"udp", "10.0.0.9", 5353};
            (void)co_await p->WriteBackTo(copy, from);
          },
          asio::detached);
      return {};
    };
    socket = udp();
    server = *Server::New(ex, o, *socket);
    asio::co_spawn(ex, [srv = server]() -> Task<void> { (void)co_await srv->Serve(); }, asio::detached);
    client_transport = quic::Transport::New(ex, udp(), false);
  }
  ~Fixture() {
    client_transport->Close();
    (void)server->Close();
    (void)socket->Close();
  }

  std::shared_ptr<v5::ClientOption> ClientOption(std::string password) const {
    auto o = std::make_shared<v5::ClientOption>();
    o->TlsConfig.insecure_skip_verify = true;
    o->TlsConfig.next_protos = {"h3"};
    o->Uuid = kUuid;
    o->Password = std::move(password);
    o->ReleaseDelay = std::chrono::milliseconds(50);
    return o;
  }
  DialFunc Dial() const {
    return [t = client_transport, at = server->LocalAddr(), ex = ex](const context::Context&,
                                                                     constant::Dialer&) -> Task<Result<DialResult>> {
      co_return DialResult{t, ex, at};
    };
  }
  std::shared_ptr<v4::ClientOption> V4Option(std::string_view token) const {
    auto o = std::make_shared<v4::ClientOption>();
    o->TlsConfig.insecure_skip_verify = true;
    o->TlsConfig.next_protos = {"h3"};
    o->QuicConfig.enable_datagrams = true;
    o->Token = v4::GenTKN(token);
    o->ReleaseDelay = std::chrono::milliseconds(50);
    o->RequestTimeout = std::chrono::seconds(2);
    o->MaxUdpRelayPacketSize = 1100;
    return o;
  }
  // A UDP association of `client` (made with `dialer`) to the server.
  Task<Result<net::PacketConnPtr>> Associate(Client& client) {
    const auto background = context::Context::Background();  // outlives the lazy task
    const constant::Metadata none;
    auto listening = client.ListenPacketWithDialer(background, none, dialer, Dial());
    co_return co_await std::move(listening);
  }
  // A bare QUIC connection to the server.
  Task<quic::ConnectionPtr> Raw() const {
    quic::DialOptions o;
    o.remote = server->LocalAddr();
    o.tls.insecure_skip_verify = true;
    o.tls.next_protos = {"h3"};
    o.config.enable_datagrams = true;
    co_return *co_await client_transport->Dial(o);
  }
};

Task<std::string> RoundTrip(Client& client, const DialFunc& dial, std::string payload,
                            std::string host = "a.example") {
  NoDialer dialer;
  constant::Metadata m;
  m.Host = host;
  m.DstPort = 443;
  auto c = co_await client.DialContextWithDialer(context::Context::Background(), m, dialer, dial);
  if (!c) co_return "dial: " + c.error().Text();
  if (!co_await (*c)->Write(B(payload))) co_return "write failed";
  std::string back;
  std::array<std::byte, 4096> buf;
  while (back.size() < payload.size()) {
    auto n = co_await (*c)->Read(buf);
    if (!n) break;
    back += zentra::testing::Text(std::span(buf.data(), *n));
  }
  (void)(*c)->Close();
  co_return back;
}

// Writes `payload`, ends the sending side and reads until the end: what came
// back, then "|end" once the echo's end arrived.
Task<std::string> HalfCloseRoundTrip(Client& client, const DialFunc& dial, std::string payload) {
  NoDialer dialer;
  constant::Metadata m;
  m.Host = "a.example";
  m.DstPort = 443;
  auto c = co_await client.DialContextWithDialer(context::Context::Background(), m, dialer, dial);
  if (!c) co_return "dial: " + c.error().Text();
  if (!co_await (*c)->Write(B(payload))) co_return "write failed";
  net::CloseWrite(**c);  // as the relay ends a direction
  std::string back;
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    if (!n) {
      back += "|end";
      break;
    }
    back += zentra::testing::Text(std::span(buf.data(), *n));
  }
  (void)(*c)->Close();
  co_return back;
}

Task<std::uint64_t> CloseCode(quic::Connection& c) {
  auto done = co_await c.Done();
  auto info = done.As<quic::CloseInfo>();
  co_return info ? info->code : 0;
}

// Our version 5 client through our server: each stream reaches the TCP
// callback with its destination and the user's UUID as in-user.
TEST(TuicServer, ServesVersion5Streams) {
  zentra::testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    Fixture f(co_await asio::this_coro::executor);
    NoDialer dialer;
    auto client = v5::NewClient(f.ClientOption("secret"), false, &dialer);
    EXPECT_EQ(co_await RoundTrip(*client, f.Dial(), "hello"), "hello");
    EXPECT_EQ(co_await RoundTrip(*client, f.Dial(), std::string(200000, 'x')), std::string(200000, 'x'));
    // SOCKS form: domain kind, length 9, "a.example", port 443.
    EXPECT_EQ(f.seen->destinations,
              std::vector<std::string>(2, "0309612e6578616d706c6501bb"));
    EXPECT_EQ(f.seen->users, std::vector<std::string>(2, std::string(kUuidText)));
    // The end of the sending side reaches the server's stream (the echo ends).
    EXPECT_EQ(co_await HalfCloseRoundTrip(*client, f.Dial(), "half"), "half|end");
    client->Close();
  }());
}

// Both ends of a connection run the engine's controller of their own name
// and cwnd: the server its "bbr" at 10 packets when the first stream
// arrives, before it sent any of the stream's bytes; the client "cubic" at
// 32 packets, its cwnd of 100 notwithstanding (each at most doubled by what
// was acknowledged so far). A name the table lacks installs none.
TEST(TuicServer, BothEndsHoldTheirNamedController) {
  struct Case {
    const char* server;
    int server_cwnd;
    const char* client;
    int client_cwnd;
    std::int64_t server_window, client_window;  // 0: no controller
  };
  const Case cases[] = {
      {"bbr", 10, "cubic", 100, 10 * 1280, 32 * 1280},
      {"bbr_zentra_v1", 0, "bbr_zentra_v2", 20, 32 * 1280, 20 * 1280},
      {"Cubic", 0, "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " / " + c.client);
    zentra::testing::IoLoop loop;
    loop.Run([&]() -> Task<void> {
      Fixture f(co_await asio::this_coro::executor, std::chrono::seconds(3), true, c.server, c.server_cwnd);
      NoDialer dialer;
      auto option = f.ClientOption("secret");
      option->CongestionController = c.client;
      option->CWND = c.client_cwnd;
      auto client = v5::NewClient(option, false, &dialer);
      constant::Metadata m;
      m.Host = "a.example";
      m.DstPort = 443;
      auto conn = co_await client->DialContextWithDialer(context::Context::Background(), m, dialer, f.Dial());
      if (!conn) {
        ADD_FAILURE() << conn.error().Text();
        co_return;
      }
      const std::int64_t client_window = ControllerWindow(**conn);
      if (c.client_window == 0) {
        EXPECT_EQ(client_window, 0);
      } else {
        EXPECT_GE(client_window, c.client_window);
        EXPECT_LT(client_window, 2 * c.client_window);
      }
      (void)co_await (*conn)->Write(B("hello"));
      std::array<std::byte, 16> buf;
      (void)co_await (*conn)->Read(buf);
      // The server's window may already have grown by the handshake bytes
      // the client acknowledged before its first stream arrived.
      EXPECT_EQ(f.seen->server_windows.size(), 1u);
      const std::int64_t server_window = f.seen->server_windows.empty() ? -1 : f.seen->server_windows[0];
      if (c.server_window == 0) {
        EXPECT_EQ(server_window, 0);
      } else {
        EXPECT_GE(server_window, c.server_window);
        EXPECT_LT(server_window, 2 * c.server_window);
      }
      (void)(*conn)->Close();
      client->Close();
    }());
  }
}

// A wrong token closes the connection with the failure code and no stream
// reaches the tunnel; silence past the window closes it with the time-out
// code; a stream or datagram of another version is dropped.
TEST(TuicServer, AuthenticationFailureAndTimeout) {
  zentra::testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    Fixture f(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    {
      NoDialer dialer;
      auto client = v5::NewClient(f.ClientOption("wrong"), false, &dialer);
      auto back = co_await RoundTrip(*client, f.Dial(), "hello");
      EXPECT_NE(back, "hello");
      client->Close();
    }
    EXPECT_TRUE(f.seen->destinations.empty());

    auto bad = co_await f.Raw();
    v5::Authenticate a;
    a.UUID = kUuid;
    Bytes wire;
    a.WriteTo(wire);
    auto uni = co_await bad->OpenUniStream();
    (void)co_await (*uni)->Write(wire);
    (void)(*uni)->CloseWrite();
    EXPECT_EQ(co_await CloseCode(*bad), kAuthenticationFailedCode);

    auto silent = co_await f.Raw();
    auto other = co_await silent->OpenStream();
    (void)co_await (*other)->Write(B(std::string("\x04\x01", 2)));
    (void)silent->SendDatagram(B(std::string("\x04\x03", 2)));
    (void)silent->SendDatagram({});
    EXPECT_EQ(co_await CloseCode(*silent), kAuthenticationTimeoutCode);
    EXPECT_TRUE(f.seen->destinations.empty());
  }());
}

Task<std::string> UdpRoundTrip(net::PacketConn& pc, std::size_t size, net::Addr* from = nullptr) {
  Bytes payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::byte>(i % 251);
  const net::Addr to{"udp", "10.0.0.1", 53};
  auto w = co_await pc.WriteTo(payload, to);
  if (!w) co_return "write: " + w.error().Text();
  (void)pc.SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
  Bytes back(70000);
  auto r = co_await pc.ReadFrom(back);
  if (!r) co_return "read: " + r.error().Text();
  back.resize(r->size);
  if (from) *from = r->from;
  co_return back == payload ? "ok" : fmt::format("{} bytes back, not {}", r->size, size);
}

// UDP associations of our client in both relay modes: payloads reach the UDP
// callback whole (3000 bytes arrive in fragments in native mode), with the
// user as in-user and one source name per association; answers come back on
// the association. After the client dissociates, answers fail.
TEST(TuicServer, RelaysUdpInBothModes) {
  zentra::testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    Fixture f(co_await asio::this_coro::executor);
    for (auto mode : {UdpRelayMode::kNative, UdpRelayMode::kQuic}) {
      f.seen->packet_sizes.clear();
      f.seen->sources.clear();
      auto o = f.ClientOption("secret");
      o->RelayMode = mode;
      o->MaxUdpRelayPacketSize = 1170;
      o->QuicConfig.enable_datagrams = true;
      auto client = v5::NewClient(o, true, &f.dialer);
      auto pc = co_await f.Associate(*client);
      if (!pc) {
        ADD_FAILURE() << pc.error().Text();
        co_return;
      }
      net::Addr from;
      EXPECT_EQ(co_await UdpRoundTrip(**pc, 100, &from), "ok");
      EXPECT_EQ(from.String(), "10.0.0.9:5353");
      EXPECT_EQ(co_await UdpRoundTrip(**pc, 3000), "ok");
      EXPECT_EQ(co_await UdpRoundTrip(**pc, 1), "ok");
      EXPECT_EQ(f.seen->packet_sizes, (std::vector<std::size_t>{100, 3000, 1}));
      EXPECT_EQ(f.seen->sources.size(), 3u);
      EXPECT_EQ(f.seen->sources.front(), f.seen->sources.back());
      EXPECT_TRUE(f.seen->sources[0].starts_with("tuic-")) << f.seen->sources[0];
      EXPECT_EQ(f.seen->users.back(), kUuidText);
      EXPECT_EQ(f.seen->destinations.back(), "010a0000010035");
      EXPECT_EQ(client->OpenStreams(), 1);

      (void)(*pc)->Close();
      auto last = f.seen->last_packet;
      bool refused = false;
      for (int i = 0; i < 100 && !refused; ++i) {
        const net::Addr source{"udp", "10.0.0.9", 5353};
        auto again = co_await last->WriteBackTo(B("late"), source);
        refused = !again && again.error().Is(net::ErrClosed);
        if (!refused) co_await zentra::testing::Sleep(std::chrono::milliseconds(20));
      }
      EXPECT_TRUE(refused);
      const net::Addr to{"udp", "10.0.0.1", 53};
      EXPECT_FALSE(co_await (*pc)->WriteTo(B("x"), to));
      client->Close();
    }
  }());
}

// Bursts of answers in quic mode, each on a stream of its own: five rounds
// of 50 (the first led by a large one), each within the client's limit of
// streams open at once and all of them well past it: every answer comes, in
// any order. Before, the client never gave the credit of a stream it had
// read back, so the answers past the first limit failed.
TEST(TuicServer, QuicModeBurstsPastTheStreamLimitArriveWhole) {
  zentra::testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    Fixture f(co_await asio::this_coro::executor);
    auto o = f.ClientOption("secret");
    o->RelayMode = UdpRelayMode::kQuic;
    auto client = v5::NewClient(o, true, &f.dialer);
    auto pc = co_await f.Associate(*client);
    if (!pc) {
      ADD_FAILURE() << pc.error().Text();
      co_return;
    }
    EXPECT_EQ(co_await UdpRoundTrip(**pc, 10), "ok");
    const net::Addr source{"udp", "10.0.0.9", 5353};
    Bytes back(70000);
    for (int round = 0; round < 5; ++round) {
      std::vector<std::string> sent;
      if (round == 0) sent.push_back(std::string(60000, 'L'));
      while (sent.size() < 50) sent.push_back("answer " + std::to_string(round) + "." + std::to_string(sent.size()));
      for (const auto& a : sent) {
        auto w = co_await f.seen->last_packet->WriteBackTo(B(a), source);
        EXPECT_TRUE(w) << a << ": " << w.error().Text();
        if (!w) co_return;
      }
      std::vector<std::string> got;
      (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
      while (got.size() < sent.size()) {
        auto r = co_await (*pc)->ReadFrom(back);
        if (!r) break;
        got.push_back(zentra::testing::Text(std::span(back.data(), r->size)));
      }
      std::sort(got.begin(), got.end());
      std::sort(sent.begin(), sent.end());
      EXPECT_TRUE(got == sent) << "round " << round << ": " << got.size() << " of " << sent.size();
      if (got != sent) break;
    }
    (void)(*pc)->Close();
    client->Close();
  }());
}

// Version 4 beside version 5 on the same socket: the `Response` comes
// before the relayed bytes, also with fast open; a refused relay answers
// "connect failed" (at the first read with fast open); a wrong token closes
// the connection with the failure code.
TEST(TuicServer, ServesVersion4BesideVersion5) {
  zentra::testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    Fixture f(co_await asio::this_coro::executor);
    NoDialer dialer;
    for (bool fast : {false, true}) {
      auto o = f.V4Option("tok");
      o->FastOpen = fast;
      auto client = v4::NewClient(o, false, &dialer);
      EXPECT_EQ(co_await RoundTrip(*client, f.Dial(), "hello"), "hello") << fast;
      EXPECT_EQ(co_await RoundTrip(*client, f.Dial(), std::string(300000, 'y')), std::string(300000, 'y'));
      auto refused = co_await RoundTrip(*client, f.Dial(), "x", "refuse.example");
      EXPECT_EQ(refused, fast ? "" : "dial: connect failed") << fast;
      EXPECT_EQ(co_await HalfCloseRoundTrip(*client, f.Dial(), "half"), "half|end") << fast;
      client->Close();
    }
    EXPECT_EQ(f.seen->users.front(), "");  // version 4 has no user
    auto v5client = v5::NewClient(f.ClientOption("secret"), false, &dialer);
    EXPECT_EQ(co_await RoundTrip(*v5client, f.Dial(), "five"), "five");
    v5client->Close();

    auto wrong = v4::NewClient(f.V4Option("nope"), false, &dialer);
    EXPECT_NE(co_await RoundTrip(*wrong, f.Dial(), "hello"), "hello");
    wrong->Close();

    auto bad = co_await f.Raw();
    v4::Authenticate a;
    a.TKN = v4::GenTKN("nope");
    Bytes wire;
    a.WriteTo(wire);
    auto uni = co_await bad->OpenUniStream();
    (void)co_await (*uni)->Write(wire);
    (void)(*uni)->CloseWrite();
    EXPECT_EQ(co_await CloseCode(*bad), kAuthenticationFailedCode);
  }());
}

// Version 4 UDP in both modes; native mode refuses payloads above the packet
// size and sends nothing. An answer above the server's packet size is
// dropped and the answers after it still come: before, its failure ended the
// session that answered.
TEST(TuicServer, RelaysVersion4Udp) {
  zentra::testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    Fixture f(co_await asio::this_coro::executor);
    for (auto mode : {UdpRelayMode::kNative, UdpRelayMode::kQuic}) {
      f.seen->packet_sizes.clear();
      auto o = f.V4Option("tok");
      o->RelayMode = mode;
      auto client = v4::NewClient(o, true, &f.dialer);
      auto pc = co_await f.Associate(*client);
      if (!pc) {
        ADD_FAILURE() << pc.error().Text();
        co_return;
      }
      EXPECT_EQ(co_await UdpRoundTrip(**pc, 1100), "ok");
      if (mode == UdpRelayMode::kNative) {
        EXPECT_EQ(co_await UdpRoundTrip(**pc, 1101), "write: datagram too large");
        EXPECT_EQ(f.seen->packet_sizes, (std::vector<std::size_t>{1100}));
        const net::Addr source{"udp", "10.0.0.9", 5353};
        EXPECT_TRUE(co_await f.seen->last_packet->WriteBackTo(Bytes(1374), source));
        EXPECT_TRUE(co_await f.seen->last_packet->WriteBackTo(B("after"), source));
        Bytes back(2048);
        (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
        auto r = co_await (*pc)->ReadFrom(back);
        EXPECT_EQ(r ? zentra::testing::Text(std::span(back.data(), r->size)) : r.error().Text(), "after");
      } else {
        EXPECT_EQ(co_await UdpRoundTrip(**pc, 3000), "ok");
        EXPECT_EQ(f.seen->packet_sizes, (std::vector<std::size_t>{1100, 3000}));
      }
      (void)(*pc)->Close();
      client->Close();
    }
  }());
}

// The pool: the TCP and the UDP client of one dialer share one transport;
// a client at its stream limit makes room for a second one; an idle client
// is retired by the next request of its role after more than 30 minutes.
TEST(TuicPool, SharesTransportsAndRetiresIdleClients) {
  zentra::testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    Fixture f(co_await asio::this_coro::executor);
    auto now = std::chrono::steady_clock::now();
    PoolOptions po;
    po.now = [&] { return now; };
    po.dialer_key = [](const constant::Dialer&) { return std::string("one"); };
    auto o = f.ClientOption("secret");
    o->MaxOpenStreams = 3;  // two streams at a time
    auto pool = PoolClient::NewV5(o, po);
    int dials = 0;
    DialFunc dial = [&, inner = f.Dial()](const context::Context& ctx, constant::Dialer& d) -> Task<Result<DialResult>> {
      ++dials;
      auto r = co_await inner(ctx, d);
      if (r) r->shareable = true;
      co_return r;
    };
    NoDialer dialer;
    constant::Metadata m;
    m.Host = "a.example";
    m.DstPort = 443;
    auto ctx = context::Context::Background();
    std::vector<net::ConnPtr> open;
    for (int i = 0; i < 3; ++i) {
      auto dialing = pool->DialContextWithDialer(ctx, m, dialer, dial);
      auto c = co_await std::move(dialing);
      EXPECT_TRUE(c) << i;
      if (c) open.push_back(std::move(*c));
    }
    EXPECT_EQ(pool->Clients(false).size(), 2u);  // the third stream went to a new client
    auto listening = pool->ListenPacketWithDialer(ctx, m, dialer, dial);
    auto pc = co_await std::move(listening);
    EXPECT_TRUE(pc);
    EXPECT_EQ(dials, 1);  // one transport for both roles and all clients
    EXPECT_EQ(pool->Transports(), 1u);
    EXPECT_EQ(f.client_transport->Connections(), 3u);
    if (pc) (void)(*pc)->Close();
    for (auto& c : open) (void)c->Close();
    open.clear();
    EXPECT_TRUE(co_await WaitUntilAsync([&] {
      for (auto& c : pool->Clients(false))
        if (c->OpenStreams() != 0) return false;
      return true;
    }));

    // Exactly 30 minutes idle stays; a moment longer goes at the next request.
    now += PoolClient::kIdle;
    {
      auto dialing = pool->DialContextWithDialer(ctx, m, dialer, dial);
      auto c = co_await std::move(dialing);
      EXPECT_TRUE(c);
      EXPECT_EQ(pool->Clients(false).size(), 2u);
      if (c) (void)(*c)->Close();
    }
    EXPECT_TRUE(co_await WaitUntilAsync([&] { return pool->Clients(false).front()->OpenStreams() == 0; }));
    now += std::chrono::nanoseconds(1);
    auto dialing = pool->DialContextWithDialer(ctx, m, dialer, dial);
    auto again = co_await std::move(dialing);
    EXPECT_TRUE(again);
    EXPECT_EQ(pool->Clients(false).size(), 1u);
  }());
}

#ifdef QUICPEER_PATH
// The token against another TLS stack: the Go peer's client authenticates
// with its own exporter's token and our server accepts it; as a server it
// checks our client's token (and refuses one made with another password).
TEST(TuicServer, ExporterTokenAgainstTheGoPeer) {
  zentra::testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    Fixture f(co_await asio::this_coro::executor);
    std::atomic<bool> done{false};
    std::string line;
    std::thread reader([&, port = f.server->LocalAddr().port] {
      zentra::testing::Child go({QUICPEER_PATH, "-role", "tuicclient", "-connect", fmt::format("127.0.0.1:{}", port),
                                 "-alpn", "h3", "-insecure", "-uuid", std::string(kUuidText), "-password", "secret"});
      line = go.Line(20000);
      done = true;
    });
    EXPECT_TRUE(co_await WaitUntilAsync([&] { return done.load(); }));
    reader.join();
    EXPECT_EQ(line, "OK tuic hello");
    EXPECT_EQ(f.seen->users, std::vector<std::string>{std::string(kUuidText)});
  }());

  zentra::testing::GoPeer peer({"-role", "tuicserver", "-alpn", "h3", "-uuid", std::string(kUuidText), "-password",
                                "secret"});
  ASSERT_NE(peer.Port(), 0);
  loop.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto transport = quic::Transport::New(ex, std::move(*common::net::socket::UdpConn::Listen(ex, {"udp", "127.0.0.1", 0})), false);
    DialFunc dial = [transport, ex, port = peer.Port()](const context::Context&,
                                                          constant::Dialer&) -> Task<Result<DialResult>> {
      co_return DialResult{transport, ex, {"udp", "127.0.0.1", port}};
    };
    for (const char* password : {"secret", "wrong"}) {
      auto o = std::make_shared<v5::ClientOption>();
      o->TlsConfig.insecure_skip_verify = true;
      o->TlsConfig.next_protos = {"h3"};
      o->Uuid = kUuid;
      o->Password = password;
      o->ReleaseDelay = std::chrono::milliseconds(50);
      NoDialer dialer;
      auto client = v5::NewClient(o, false, &dialer);
      constant::Metadata m;
      m.Host = "a.example";
      m.DstPort = 443;
      const auto background = context::Context::Background();  // outlives the lazy task
      auto dialing = client->DialContextWithDialer(background, m, dialer, dial);
      (void)co_await std::move(dialing);
      // The authentication goes out on its own stream, after the dial.
      co_await zentra::testing::Sleep(std::chrono::milliseconds(300));
      client->Close();
    }
    transport->Close();
  }());
  EXPECT_EQ(peer.LineWith("AUTH"), "AUTH ok");
  EXPECT_EQ(peer.LineWith("AUTH"), "AUTH bad");
}
#endif

// With no users, connections are accepted and kept, and the timer closes
// nothing; after Close no connection is accepted, and the socket the caller
// gave is still open and bound: a datagram to its port reaches it.
TEST(TuicServer, NoVersionEnabledAndClose) {
  zentra::testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    Fixture f(co_await asio::this_coro::executor, std::chrono::milliseconds(100), false);
    auto c = co_await f.Raw();
    co_await zentra::testing::Sleep(std::chrono::milliseconds(400));
    EXPECT_FALSE(c->CloseError().has_value());
    (void)f.server->Close();
    EXPECT_TRUE(co_await WaitUntilAsync([&] { return c->CloseError().has_value(); }));
    quic::DialOptions o;
    o.remote = f.server->LocalAddr();
    o.tls.insecure_skip_verify = true;
    o.tls.next_protos = {"h3"};
    o.config.handshake_idle_timeout = std::chrono::milliseconds(500);
    EXPECT_FALSE(co_await f.client_transport->Dial(o));

    auto sender = std::move(*common::net::socket::UdpConn::Listen(f.ex, {"udp", "127.0.0.1", 0}));
    const auto hello = zentra::testing::B("still open");
    EXPECT_TRUE(co_await sender->WriteTo(hello, f.socket->LocalAddr()));
    (void)f.socket->SetReadDeadline(common::net::Clock::now() + std::chrono::seconds(10));
    // The refused dial's packets reach it too; the sender's datagram follows.
    std::array<std::byte, 2048> buf;
    Result<common::net::Received> got;
    do {
      got = co_await f.socket->ReadFrom(buf);
    } while (got && got->from != sender->LocalAddr());
    EXPECT_TRUE(got) << "waiting for the datagram on the caller's socket: " << (got ? "" : got.error().Text());
    if (got) {
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf.data()), got->size), "still open");
    }
    (void)sender->Close();
  }());
}

}  // namespace
}  // namespace zentra::transport::tuic
