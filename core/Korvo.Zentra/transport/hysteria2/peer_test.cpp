// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Our client against the Go peer's Hysteria2 server, and the Go peer's
// client against our service.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "common/net/socket/tcp_conn.h"
#include "common/net/socket/udp_conn.h"
#include "testing/io_loop.h"
#include "testing/quic_peer.h"
#include "transport/hysteria2/client.h"
#include "transport/hysteria2/server.h"

namespace zentra::transport::hysteria2 {
namespace {

namespace net = common::net;
namespace socket = common::net::socket;
using namespace std::chrono_literals;

// Googletest's ASSERT macros use a plain return, which a coroutine does not allow; this one
// records the failure and leaves with co_return.
#define HY2P_CO_ASSERT(cond)           \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

// Direct dialer for loopback: each ListenPacket opens a new UDP socket on a free port and ignores
// the address asked for.
class Hy2PeerDialer final : public PacketDialer {
 public:
  Task<Result<PacketConnPtr>> ListenPacket(const Addr&) override {
    auto ex = co_await asio::this_coro::executor;
    auto s = socket::UdpConn::Listen(ex, {"udp", "127.0.0.1", 0});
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

// Echoes until the peer ends its side, then half-closes, so the peer sees the end of the stream
// only after all echoed bytes.
Task<void> Hy2PeerEchoOne(std::unique_ptr<socket::TcpConn> c) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n || *n == 0) break;
    if (!co_await c->Write(std::span(buf).first(*n))) break;
  }
  (void)c->CloseWrite();
}

// Runs until Accept fails, which closing the listener at the end of the test brings about.
Task<void> Hy2PeerEcho(std::shared_ptr<socket::TcpListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, Hy2PeerEchoOne(std::move(*c)), asio::detached);
  }
}

Task<void> Hy2PeerUdpEcho(std::shared_ptr<socket::UdpConn> s) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto r = co_await s->ReadFrom(buf);
    if (!r) co_return;
    (void)co_await s->WriteTo(std::span(buf).first(r->size), r->from);
  }
}

// Writes `size` bytes and reads them back; whether all came back unchanged.
Task<bool> Hy2PeerRoundTrip(std::shared_ptr<net::Conn> conn, std::size_t size) {
  auto shared = std::make_shared<std::vector<std::byte>>(size);
  auto& data = *shared;
  // The second term changes the pattern every 4096 bytes: offset 0 gives 0 and offset 4096 gives
  // 1. Without it the data would repeat every 256 bytes and lost or swapped blocks could go
  // unnoticed.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::byte>((i * 131 + i / 4096) & 0xff);
  auto ex = co_await asio::this_coro::executor;
  // Writing runs beside reading. Sending all 8 MiB before the first read could stall both sides,
  // as the echo fills the flow control windows. The shared buffer outlives this function if the
  // reader gives up early.
  asio::co_spawn(
      ex,
      [conn, shared]() -> Task<void> {
        auto& d = *shared;
        for (std::size_t off = 0; off < d.size(); off += 32768)
          if (!co_await conn->Write(std::span(d).subspan(off, std::min<std::size_t>(32768, d.size() - off))))
            co_return;
        // The half-close is what lets the echo side finish, and its end of stream in turn ends the
        // read loop below.
        if (auto* h = dynamic_cast<net::HalfCloser*>(conn.get())) (void)h->CloseWrite();
      },
      asio::detached);
  std::vector<std::byte> got, buf(65536);
  (void)conn->SetReadDeadline(net::Clock::now() + 30s);
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n || *n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // Reports the count because the returned bool cannot tell a short transfer from corrupted data.
  if (got.size() != data.size()) ADD_FAILURE() << "got " << got.size() << " of " << data.size();
  co_return got == data;
}

class Hy2GoServer : public ::testing::TestWithParam<std::string> {};

TEST_P(Hy2GoServer, OurClientCarriesStreamsAndLargeDatagrams) {
  // The peer announces 50000000 as its receive rate, below the client's 80000000 send rate, so the
  // negotiation has to pick the server's number.
  std::vector<std::string> args{"-role", "hysteria2", "-hy2-password", "pw", "-hy2-rx", "50000000"};
  if (!GetParam().empty()) args.insert(args.end(), {"-hy2-obfs", GetParam()});
  testing::GoPeer peer(args);
  ASSERT_NE(peer.Port(), 0);
  testing::IoLoop loop;
  auto tcp = socket::TcpListener::Listen(loop.io.get_executor(), {"tcp", "127.0.0.1", 0});
  ASSERT_TRUE(tcp);
  auto echo = std::make_shared<socket::TcpListener>(std::move(*tcp));
  asio::co_spawn(loop.io, Hy2PeerEcho(echo), asio::detached);
  auto udp = socket::UdpConn::Listen(loop.io.get_executor(), {"udp", "127.0.0.1", 0});
  ASSERT_TRUE(udp);
  std::shared_ptr<socket::UdpConn> uecho(std::move(*udp));
  asio::co_spawn(loop.io, Hy2PeerUdpEcho(uecho), asio::detached);
  std::vector<Negotiated> seen;
  loop.Run([&]() -> Task<void> {
    ClientConfig c;
    c.server_addr = "127.0.0.1:" + std::to_string(peer.Port());
    c.password = "pw";
    c.salamander = GetParam();
    c.send_bps = 80'000'000;
    c.recv_bps = 20'000'000;
    c.quic.tls.insecure_skip_verify = true;
    c.quic.tls.server_name = "localhost";
    // Collects one entry per connection made, which later shows how many the client opened.
    c.on_negotiated = [&seen](const Negotiated& n) { seen.push_back(n); };
    auto client = std::make_shared<Client>(c);
    auto dialer = std::make_shared<Hy2PeerDialer>();
    auto s = co_await client->DialTCP(echo->LocalAddr().String(), dialer);
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      co_return;
    }
    std::shared_ptr<net::Conn> conn(std::move(*s));
    // 8 << 20 is 8388608 bytes, sent in 256 writes of 32768.
    const bool same = co_await Hy2PeerRoundTrip(conn, 8 << 20);
    EXPECT_TRUE(same);
    auto pc = co_await client->DialUDP(dialer);
    HY2P_CO_ASSERT(pc);
    // 3000 bytes exceed the default UDP MTU of 1197, so the message has to be fragmented on the
    // way out and arrive whole at the echo socket.
    std::vector<std::byte> payload(3000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::byte>(i * 13);
    HY2P_CO_ASSERT(co_await (*pc)->WriteTo(payload, uecho->LocalAddr()));
    (void)(*pc)->SetReadDeadline(net::Clock::now() + 5s);
    std::vector<std::byte> buf(65536);
    auto r = co_await (*pc)->ReadFrom(buf);
    HY2P_CO_ASSERT(r);
    EXPECT_EQ(r->size, payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));
    // The source address has to be that of the echo socket, not of the proxy server.
    EXPECT_EQ(r->from.port, uecho->LocalAddr().port);
    (void)client->Close();
  }());
  // The server must have seen the client's receive rate, not its send rate.
  EXPECT_EQ(peer.LineWith("AUTH"), "AUTH rx=20000000");
  // One entry for two dials: the UDP session reused the connection the TCP dial had made.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (Negotiated{true, 50'000'000}));
  echo->Close();
  (void)uecho->Close();
}

INSTANTIATE_TEST_SUITE_P(Obfs, Hy2GoServer, ::testing::Values(std::string(), std::string("salt")),
                         [](const auto& i) { return i.param.empty() ? std::string("plain") : "salamander"; });

// Runs the opposite direction: the Go client logs in to our service and forwards a local TCP port
// through it. The service's handler echoes the stream itself, so the target example.com:80 is
// never contacted.
TEST(Hy2GoClient, ItsStreamsReachOurService) {
  testing::IoLoop loop;
  auto config = std::make_shared<ServiceConfig>();
  config->tls = *quic::NewServerTLS("", "", {}, "", "", nullptr);
  config->users = {{"pw", "carol"}};
  config->recv_bps = 5'000'000;
  std::vector<std::string> users;
  std::vector<std::uint64_t> client_rx;
  config->on_negotiated = [&](const Negotiated&, std::uint64_t rx) { client_rx.push_back(rx); };
  // Stands in for the outbound side: it ignores the destination, notes the user and echoes until
  // the client half-closes.
  config->tcp = [&users](std::string user, ConnPtr c, std::string, Addr) -> Task<void> {
    users.push_back(user);
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n || *n == 0) break;
      if (!co_await c->Write(std::span(buf).first(*n))) break;
    }
    (void)dynamic_cast<net::HalfCloser&>(*c).CloseWrite();
  };
  ServicePtr service;
  loop.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = socket::UdpConn::Listen(ex, {"udp", "127.0.0.1", 0});
    HY2P_CO_ASSERT(s);
    std::vector<PacketConnPtr> socks;
    socks.push_back(std::move(*s));
    auto made = Service::New(ex, config, std::move(socks));
    HY2P_CO_ASSERT(made);
    service = *made;
    asio::co_spawn(ex, [svc = service]() -> Task<void> { (void)co_await svc->Serve(); }, asio::detached);
  }());
  // A failed check inside the coroutine only leaves that coroutine, so the test itself must stop
  // here before using the service.
  ASSERT_NE(service, nullptr);
  const std::string server = "127.0.0.1:" + std::to_string(service->LocalAddr().port);
  {
    testing::GoPeer peer({"-role", "hysteria2client", "-connect", server, "-hy2-password", "pw", "-hy2-rx", "7000000",
                          "-hy2-target", "example.com:80"});
    ASSERT_NE(peer.Port(), 0);
    // The answer carries the service's own receive rate of 5000000, not the 7000000 the client
    // sent.
    EXPECT_EQ(peer.LineWith("AUTH"), "AUTH status=233 rx=5000000 udp=true");
    loop.Run([&]() -> Task<void> {
      const Addr local{"tcp", "127.0.0.1", peer.Port()};
      auto c = co_await socket::TcpConn::Dial(local);
      HY2P_CO_ASSERT(c);
      std::shared_ptr<net::Conn> conn(std::move(*c));
      const bool same = co_await Hy2PeerRoundTrip(conn, 8 << 20);
      EXPECT_TRUE(same);
    }());
  }
  // The handler gets the user name that the password "pw" maps to, and it ran once, for the single
  // forwarded stream.
  EXPECT_EQ(users, std::vector<std::string>{"carol"});
  EXPECT_EQ(client_rx, std::vector<std::uint64_t>{7'000'000});
  testing::GoPeer wrong({"-role", "hysteria2client", "-connect", server, "-hy2-password", "nope", "-hy2-target",
                         "example.com:80"});
  // A wrong password gets an ordinary 404 without any of the Hysteria headers, hence the empty
  // fields.
  EXPECT_EQ(wrong.LineWith("AUTH"), "AUTH status=404 rx= udp=");
  loop.Run([&]() -> Task<void> {
    service->Close();
    co_return;
  }());
}

}  // namespace
}  // namespace zentra::transport::hysteria2
