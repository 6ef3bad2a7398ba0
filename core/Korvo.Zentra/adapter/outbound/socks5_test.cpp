// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapter/outbound/socks5.h"

#include <gtest/gtest.h>

#include "testing/peer.h"
#include "common/net/socket/loopback.h"
#include "common/net/socket/udp_conn.h"
#include "component/dialer/dialer.h"

namespace zentra::adapter::outbound {
namespace {

namespace net = common::net;
using net::socket::RunTask;
using net::socket::TcpListener;
using net::socket::UdpConn;
using Octets = std::vector<std::uint8_t>;

template <class R>
std::string SocksErrText(const R& r) {
  return r ? std::string() : r.error().Text();
}

Socks5Option Socks5Opts(std::uint16_t port) {
  Socks5Option o;
  o.Name = "s5";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UDP = true;
  return o;
}

// A stand-in SOCKS5 server: answers the greeting with `method`, accepts any
// credentials unless `reject_login`, records the request and answers it with `bound`; then holds
// the connection until the client ends it or `hang_up` is set.
struct FakeServer {
  std::uint8_t method = 0;
  Octets bound{1, 127, 0, 0, 1, 0, 80};
  Octets greeting, request;
  bool hang_up = false;
  bool reject_login = false;
};

Task<void> Serve(TcpListener& l, FakeServer& s) {
  auto c = co_await l.Accept();
  if (!c) co_return;
  auto& conn = **c;
  std::byte buf[600];
  auto n = co_await conn.Read(buf);
  if (!n) co_return;
  for (std::size_t i = 0; i < *n; ++i) s.greeting.push_back(static_cast<std::uint8_t>(buf[i]));
  const std::uint8_t pick[] = {5, s.method};
  co_await conn.Write(std::as_bytes(std::span(pick)));
  if (s.method == 2) {
    if (!co_await conn.Read(buf)) co_return;
    const std::uint8_t ok[] = {1, static_cast<std::uint8_t>(s.reject_login ? 1 : 0)};
    co_await conn.Write(std::as_bytes(std::span(ok)));
    if (s.reject_login) co_return;
  }
  if (s.method != 0 && s.method != 2) co_return;
  n = co_await conn.Read(buf);
  if (!n) co_return;
  for (std::size_t i = 0; i < *n; ++i) s.request.push_back(static_cast<std::uint8_t>(buf[i]));
  Octets reply{5, 0, 0};
  reply.insert(reply.end(), s.bound.begin(), s.bound.end());
  co_await conn.Write(std::as_bytes(std::span(reply)));
  if (s.hang_up) co_return;
  while (co_await conn.Read(buf)) {
  }
}

struct HandshakeCase {
  std::string user, pass;
  std::uint8_t method;
  std::string host;
  std::string err;
  Octets request_head;  // the first bytes of the request on success
  bool reject_login = false;
};

Task<void> HandshakeCases(asio::any_io_executor ex) {
  const std::string long_host(256, 'a');
  const std::vector<HandshakeCase> cases{
      {"", "", 0, "example.test", "", {5, 1, 0, 3, 12}},
      {"alice", "", 2, "example.test", "", {5, 1, 0, 3, 12}},
      {"", "", 2, "example.test", "auth failed", {}},
      {"", "", 0xFF, "example.test", "SOCKS need auth", {}},
      {"", "", 0, long_host, "host name too long", {}},
      {"alice", "pw", 2, "example.test", "rejected username/password", {}, true},
  };
  const auto ctx = context::Context::Background();
  for (const auto& c : cases) {
    const net::Addr any{"tcp", "127.0.0.1", 0};
    auto l = TcpListener::Listen(ex, any);
    FakeServer server;
    server.method = c.method;
    server.reject_login = c.reject_login;
    asio::co_spawn(ex, Serve(*l, server), asio::detached);
    auto o = Socks5Opts(l->LocalAddr().port);
    o.UserName = c.user;
    o.Password = c.pass;
    auto s = NewSocks5(o);
    constant::Metadata m;
    m.Host = c.host;
    m.DstIP = *common::netip::ParseAddr("192.0.2.1");  // the host name wins
    m.DstPort = 443;
    auto conn = co_await (*s)->DialContext(ctx, m);
    EXPECT_EQ(SocksErrText(conn), c.err) << c.user << " " << int(c.method);
    if (!conn) {
      l->Close();
      continue;
    }
    // With credentials the greeting offers user name and password alone.
    EXPECT_EQ(server.greeting, c.user.empty() ? (Octets{5, 1, 0}) : (Octets{5, 1, 2}));
    EXPECT_EQ(Octets(server.request.begin(), server.request.begin() + 5), c.request_head);
    (void)(*conn)->Close();
  }
}

TEST(Socks5, HandshakeCases) { RunTask(HandshakeCases); }

// UDP ASSOCIATE against the stand-in: an unspecified bound address means the
// server's own; datagrams carry the SOCKS header; the association ends with
// its control connection.
Task<void> AssociationWithUnspecifiedBind(asio::any_io_executor ex) {
  const net::Addr any_udp{"udp", "127.0.0.1", 0};
  auto relay = UdpConn::Listen(ex, any_udp);
  const auto relay_port = (*relay)->LocalAddr().port;
  const net::Addr any{"tcp", "127.0.0.1", 0};
  auto l = TcpListener::Listen(ex, any);
  FakeServer server;
  server.bound = {1, 0, 0, 0, 0, static_cast<std::uint8_t>(relay_port >> 8), static_cast<std::uint8_t>(relay_port)};
  asio::co_spawn(ex, Serve(*l, server), asio::detached);
  auto s = NewSocks5(Socks5Opts(l->LocalAddr().port));
  EXPECT_TRUE((*s)->SupportUDP());
  const auto ctx = context::Context::Background();
  constant::Metadata m;
  m.NetWork = constant::NetWork::UDP;
  m.DstIP = *common::netip::ParseAddr("127.0.0.1");
  m.DstPort = 53;
  auto pc = co_await (*s)->ListenPacketContext(ctx, m);
  EXPECT_EQ(SocksErrText(pc), "");
  if (!pc) co_return;
  EXPECT_EQ(Octets(server.request.begin(), server.request.end()), (Octets{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));

  const std::string payload = "query";
  const net::Addr dst{"udp", "127.0.0.1", 53};
  auto sent = co_await (*pc)->WriteTo(std::as_bytes(std::span(payload)), dst);
  EXPECT_EQ(sent.value_or(0), 10 + payload.size());
  std::byte buf[128];
  auto got = co_await (*relay)->ReadFrom(buf);
  EXPECT_TRUE(got);
  if (!got) co_return;
  const Octets head(reinterpret_cast<std::uint8_t*>(buf), reinterpret_cast<std::uint8_t*>(buf) + 10);
  EXPECT_EQ(head, (Octets{0, 0, 0, 1, 127, 0, 0, 1, 0, 53}));
  const auto client = got->from;

  struct ReplyCase {
    Octets datagram;
    std::string err, payload, from;
  };
  const std::vector<ReplyCase> replies{
      {{0, 0, 0, 1, 127, 0, 0, 9, 0, 53, 'o', 'k'}, "", "ok", "127.0.0.9"},
      {{0, 0, 1, 1, 127, 0, 0, 9, 0, 53, 'x'}, "discarding fragmented payload", "", ""},
      {{0, 0, 0, 3, 1, 'h', 0, 53, 'x'}, "parse udp addr error", "", ""},
  };
  for (const auto& r : replies) {
    co_await (*relay)->WriteTo(std::as_bytes(std::span(r.datagram)), client);
    auto back = co_await (*pc)->ReadFrom(buf);
    EXPECT_EQ(SocksErrText(back), r.err);
    if (!back) continue;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), back->size), r.payload);
    EXPECT_EQ(back->from.host, r.from);
  }
  (void)(*pc)->Close();
  (void)(*relay)->Close();
}

TEST(Socks5, AssociationWithUnspecifiedBind) { RunTask(AssociationWithUnspecifiedBind); }

Task<void> AssociationFailuresAndEnd(asio::any_io_executor ex) {
  const auto ctx = context::Context::Background();
  constant::Metadata m;
  m.NetWork = constant::NetWork::UDP;
  m.DstIP = *common::netip::ParseAddr("127.0.0.1");
  m.DstPort = 53;
  {
    const net::Addr any{"tcp", "127.0.0.1", 0};
    auto l = TcpListener::Listen(ex, any);
    FakeServer server;
    server.bound = {3, 1, 'h', 0, 80};
    asio::co_spawn(ex, Serve(*l, server), asio::detached);
    auto s = NewSocks5(Socks5Opts(l->LocalAddr().port));
    auto pc = co_await (*s)->ListenPacketContext(ctx, m);
    EXPECT_EQ(SocksErrText(pc), "invalid UDP bind address");
  }
  {
    // The server hangs up the control connection: the association ends.
    const net::Addr any{"tcp", "127.0.0.1", 0};
    auto l = TcpListener::Listen(ex, any);
    FakeServer server;
    server.hang_up = true;
    asio::co_spawn(ex, Serve(*l, server), asio::detached);
    auto s = NewSocks5(Socks5Opts(l->LocalAddr().port));
    auto pc = co_await (*s)->ListenPacketContext(ctx, m);
    EXPECT_EQ(SocksErrText(pc), "");
    if (!pc) co_return;
    std::byte buf[64];
    auto r = co_await (*pc)->ReadFrom(buf);
    EXPECT_FALSE(r);
    const net::Addr dst{"udp", "127.0.0.1", 53};
    auto w = co_await (*pc)->WriteTo(std::span(buf, 4), dst);
    EXPECT_FALSE(w);
  }
  auto s = NewSocks5(Socks5Opts(1));
  component::dialer::Dialer plain;
  auto with = co_await (*s)->ListenPacketWithDialer(ctx, plain, m);
  EXPECT_TRUE(!with && with.error().Is(ErrNoSupport));
  auto no_udp = Socks5Opts(1);
  no_udp.UDP = false;
  EXPECT_FALSE((*NewSocks5(no_udp))->SupportUDP());
}

TEST(Socks5, AssociationFailuresAndEnd) { RunTask(AssociationFailuresAndEnd); }

// ---- Against dante-server on loopback.

Task<void> ThroughDante(asio::any_io_executor ex, std::uint16_t port) {
  const auto ctx = context::Context::Background();
  auto s = NewSocks5(Socks5Opts(port));
  // CONNECT to a loopback echo.
  const net::Addr any{"tcp", "127.0.0.1", 0};
  auto echo = TcpListener::Listen(ex, any);
  asio::co_spawn(
      ex,
      [](TcpListener& l) -> Task<void> {
        auto c = co_await l.Accept();
        if (!c) co_return;
        std::byte buf[256];
        for (;;) {
          auto n = co_await (*c)->Read(buf);
          if (!n || !co_await (*c)->Write(std::span(buf, *n))) break;
        }
      }(*echo),
      asio::detached);
  constant::Metadata m;
  m.DstIP = *common::netip::ParseAddr("127.0.0.1");
  m.DstPort = echo->LocalAddr().port;
  auto conn = co_await (*s)->DialContext(ctx, m);
  EXPECT_EQ(SocksErrText(conn), "");
  if (!conn) co_return;
  const std::string msg = "through dante";
  co_await (*conn)->Write(std::as_bytes(std::span(msg)));
  std::string got;
  std::byte buf[256];
  while (got.size() < msg.size()) {
    auto n = co_await (*conn)->Read(buf);
    if (!n) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, msg);
  (void)(*conn)->Close();

  // UDP ASSOCIATE to a loopback UDP echo.
  const net::Addr any_udp{"udp", "127.0.0.1", 0};
  auto udp_echo = UdpConn::Listen(ex, any_udp);
  constant::Metadata um;
  um.NetWork = constant::NetWork::UDP;
  um.DstIP = m.DstIP;
  um.DstPort = (*udp_echo)->LocalAddr().port;
  auto pc = co_await (*s)->ListenPacketContext(ctx, um);
  EXPECT_EQ(SocksErrText(pc), "");
  if (!pc) co_return;
  const net::Addr dst = (*udp_echo)->LocalAddr();
  co_await (*pc)->WriteTo(std::as_bytes(std::span(msg)), dst);
  auto in = co_await (*udp_echo)->ReadFrom(buf);
  EXPECT_TRUE(in);
  if (!in) co_return;
  co_await (*udp_echo)->WriteTo(std::span(buf, in->size), in->from);
  auto back = co_await (*pc)->ReadFrom(buf);
  EXPECT_EQ(SocksErrText(back), "");
  if (back) {
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), back->size), msg);
    EXPECT_EQ(back->from.port, dst.port);
  }
  (void)(*pc)->Close();
  (void)(*udp_echo)->Close();
}

TEST(Socks5, AgainstDante) {
  const auto program = testing::FindProgram("danted");
  if (program.empty()) GTEST_SKIP() << "danted is not installed (scripts/install-deps.sh installs dante-server)";
  testing::TempDir dir;
  const auto port = testing::FreePort();
  const auto conf = dir.Write("danted.conf", fmt::format(
                                                 "logoutput: stderr\n"
                                                 "internal: 127.0.0.1 port = {}\n"
                                                 "external: 127.0.0.1\n"
                                                 "socksmethod: none\n"
                                                 "client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n"
                                                 "socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 "
                                                 "command: connect udpassociate udpreply }}\n",
                                                 port));
  testing::Peer peer({program, "-f", conf, "-p", dir.path + "/danted.pid"}, port);
  ASSERT_TRUE(peer.Ready()) << "danted did not start";
  RunTask([port](asio::any_io_executor ex) { return ThroughDante(ex, port); });
}

// danted refusing the destination by its rules answers code 2: the dial
// fails with "SOCKS error: 2" and hands out no connection, and the target
// sees none.
TEST(Socks5, DanteRefusalIsAFailedDial) {
  const auto program = testing::FindProgram("danted");
  if (program.empty()) GTEST_SKIP() << "danted is not installed (scripts/install-deps.sh installs dante-server)";
  testing::TempDir dir;
  const auto port = testing::FreePort();
  const auto conf = dir.Write("danted.conf", fmt::format(
                                                 "logoutput: stderr\n"
                                                 "internal: 127.0.0.1 port = {}\n"
                                                 "external: 127.0.0.1\n"
                                                 "socksmethod: none\n"
                                                 "client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n"
                                                 "socks block {{ from: 0.0.0.0/0 to: 0.0.0.0/0 }}\n",
                                                 port));
  testing::Peer peer({program, "-f", conf, "-p", dir.path + "/danted.pid"}, port);
  ASSERT_TRUE(peer.Ready()) << "danted did not start";
  int accepted = 0;
  RunTask([&](asio::any_io_executor ex) -> Task<void> {
    auto target = TcpListener::Listen(ex, net::Addr{"tcp", "127.0.0.1", 0});
    asio::co_spawn(
        ex,
        [&accepted](TcpListener& l) -> Task<void> {
          auto c = co_await l.Accept();
          if (c) ++accepted;
        }(*target),
        asio::detached);
    auto s = NewSocks5(Socks5Opts(port));
    constant::Metadata m;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    m.DstPort = target->LocalAddr().port;
    auto conn = co_await (*s)->DialContext(context::Context::Background(), m);
    EXPECT_EQ(SocksErrText(conn), "SOCKS error: 2");
    (void)target->Close();
  });
  EXPECT_EQ(accepted, 0);
}

}  // namespace
}  // namespace zentra::adapter::outbound
