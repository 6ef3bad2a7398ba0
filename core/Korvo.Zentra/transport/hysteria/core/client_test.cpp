/*
 * Runs the client against a GoPeer, a server that the tests start with command-line flags and
 * whose printed lines show what it saw. HyConfig takes the server's port and certificate from a
 * running peer, so the peer has to be up before the configuration is made. Loopback servers inside
 * the coroutines play the proxied destinations, so data goes from the client through the peer to
 * them and back. The cases cover the carriers, refusals, unread streams, UDP fragments, closing
 * and reconnecting.
 */
#include "transport/hysteria/core/client.h"

#include <functional>

#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "common/net/socket/udp_conn.h"
#include "testing/bytes.h"
#include "testing/quic_peer.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/shadowsocks/core/peer_testing.h"

namespace zentra::transport::hysteria::core {
namespace {

namespace net = common::net;
namespace sstest = shadowsocks::sstest;
using namespace std::chrono_literals;

// Used in place of ASSERT_*, whose plain `return` is not allowed in a coroutine. It ends only the
// coroutine; checks placed after the run still execute.
#define HYC_CO_ASSERT(cond)            \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

// Binds a fresh loopback socket for every request and splits "host:port" at the last colon,
// without looking names up.
class HyTestDialer final : public PacketDialer {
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

ClientConfig HyConfig(testing::GoPeer& peer, const std::string& auth = "pass") {
  ClientConfig c;
  c.server_addr = "127.0.0.1:" + std::to_string(peer.Port());
  c.send_bps = 50'000'000;
  c.recv_bps = 50'000'000;
  c.auth = auth;
  c.congestion_factory = [](std::uint64_t bps) -> common::congestion::CongestionControlPtr {
    return std::make_unique<congestion::BrutalSender>(bps);
  };
  c.quic.tls.server_name = "localhost";
  c.quic.tls.next_protos = {"hysteria"};
  // Trusting this peer's certificate lets verification stay on, with "localhost" as the name to
  // match.
  auto pool = std::make_shared<component::tls::CertPool>();
  pool->AppendCertsFromPEM(peer.CertPem());
  c.quic.tls.root_cas = pool;
  // In charge only until the hello is done; then ConnectToServer installs the factory's
  // controller.
  c.quic.config.congestion = quic::CongestionAlgo::kBbr;
  // The restart test waits for this timeout to end the old connection.
  c.quic.config.max_idle_timeout = 3s;
  return c;
}

// The password here matches HyConfig's default, so a test that wants a refused login changes only
// the client's side.
std::vector<std::string> HyArgs(std::vector<std::string> extra = {}) {
  std::vector<std::string> a{"-role", "hysteria", "-hy-auth", "pass"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

struct CarrierCase {
  const char* name;
  std::string protocol;
  std::string obfs;
  // A value above 1 makes the test pass the peer's port list to the client, which selects the
  // hopping carrier.
  int ports = 1;
  std::size_t size = 2 << 20;
  std::uint64_t rate = 50'000'000;
};

class HysteriaCarrier : public ::testing::TestWithParam<CarrierCase> {};

TEST_P(HysteriaCarrier, TcpRelayBothWaysIsByteExact) {
  const auto& p = GetParam();
  std::vector<std::string> extra{"-hy-ports", std::to_string(p.ports)};
  if (!p.obfs.empty()) extra.insert(extra.end(), {"-hy-obfs", p.obfs});
  if (!p.protocol.empty()) extra.insert(extra.end(), {"-hy-protocol", p.protocol});
  testing::GoPeer peer(HyArgs(extra));
  ASSERT_NE(peer.Port(), 0);
  auto ports_line = peer.LineWith("PORTS ");
  // "PORTS " is six characters long; "PORTS 4001 4002" becomes "4001,4002", the list form that the
  // client takes.
  std::string ports = ports_line.substr(6);
  std::replace(ports.begin(), ports.end(), ' ', ',');
  auto cfg = HyConfig(peer);
  cfg.protocol = p.protocol;
  cfg.send_bps = cfg.recv_bps = p.rate;
  if (!p.obfs.empty()) cfg.obfuscator = obfs::NewXPlusObfuscator(p.obfs);
  if (p.ports > 1) {
    cfg.server_ports = ports;
    cfg.hop_interval = 1s;
  }
  net::socket::RunTaskWithin(120s, [&](auto ex) -> Task<void> {
    sstest::EchoServer echo(ex);
    auto client = std::make_shared<Client>(cfg);
    PacketDialerPtr dialer = std::make_shared<HyTestDialer>();
    std::string host = "127.0.0.1";
    auto c = co_await client->DialTCP(host, echo.Port(), dialer);
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      co_return;
    }
    const auto payload = sstest::Payload(p.size, 3);
    auto back = co_await sstest::RoundTrip(**c, payload);
    // On a mismatch the size received helps to tell a cut-off transfer from altered bytes.
    EXPECT_TRUE(back == payload) << back.size();
    (void)(*c)->Close();
    (void)client->Close();
    echo.Stop();
  });
  // The peer prints what the hello carried, so this checks the rates and the password as the
  // server read them.
  EXPECT_EQ(peer.LineWith("HELLO "), "HELLO send=" + std::to_string(p.rate) + " recv=" + std::to_string(p.rate) +
                                          " auth=pass");
}

// At 2,000,000 bytes per second the hopping case's 4 MiB takes about 2.1 s one way, against a hop
// interval of 1 s.
INSTANTIATE_TEST_SUITE_P(
    Carriers, HysteriaCarrier,
    ::testing::Values(CarrierCase{"udp", "", ""}, CarrierCase{"udp_obfs", "udp", "secret-obfs"},
                      CarrierCase{"wechat", "wechat-video", ""}, CarrierCase{"wechat_obfs", "wechat-video", "k2"},
                      // Paced at 2 MB/s with hops every second: the transfer spans several.
                      CarrierCase{"hopping", "", "", 3, 4 << 20, 2'000'000}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(HysteriaClient, WrongAuthFailsAndServerSeesCode2) {
  testing::GoPeer peer(HyArgs());
  ASSERT_NE(peer.Port(), 0);
  auto cfg = HyConfig(peer, "wrong");
  net::socket::RunTask([&](auto) -> Task<void> {
    auto client = std::make_shared<Client>(cfg);
    PacketDialerPtr dialer = std::make_shared<HyTestDialer>();
    std::string host = "127.0.0.1";
    // Port 1 is never reached: the hello is refused before a stream for the request is opened.
    auto c = co_await client->DialTCP(host, 1, dialer);
    HYC_CO_ASSERT(!c);
    EXPECT_EQ(c.error().Text(), "auth error: wrong password");
  });
  // Read from the peer after the run: the client closes with code 2 on a refused login and with 1
  // on other hello failures.
  EXPECT_NE(peer.LineWith("CLOSED ").find("app code=2"), std::string::npos);
}

TEST(HysteriaClient, FastOpenDefersTheRefusalToTheFirstRead) {
  testing::GoPeer peer(HyArgs({"-hy-refuse", "blocked"}));
  ASSERT_NE(peer.Port(), 0);
  auto cfg = HyConfig(peer);
  cfg.fast_open = true;
  net::socket::RunTask([&](auto) -> Task<void> {
    auto client = std::make_shared<Client>(cfg);
    PacketDialerPtr dialer = std::make_shared<HyTestDialer>();
    std::string host = "example.test";
    auto c = co_await client->DialTCP(host, 80, dialer);
    // Succeeds although the server refuses, because the answer has not been read yet.
    HYC_CO_ASSERT(c);
    std::array<std::byte, 16> buf;
    auto r = co_await (*c)->Read(buf);
    HYC_CO_ASSERT(!r);
    EXPECT_EQ(r.error().Text(), "connection rejected: blocked");
    // Without fast open the dial itself fails.
    cfg.fast_open = false;
    // A new client is needed, since each holds its own copy of the configuration.
    auto strict = std::make_shared<Client>(cfg);
    auto d = co_await strict->DialTCP(host, 80, dialer);
    HYC_CO_ASSERT(!d);
    EXPECT_EQ(d.error().Text(), "connection rejected: blocked");
    (void)client->Close();
    (void)strict->Close();
  });
}

// Writes `payload` to every connection, then closes it: the server ends
// first, before the client read what came.
Task<void> HycSendThenClose(std::shared_ptr<net::socket::TcpListener> l, std::shared_ptr<const sstest::Bytes> payload) {
  for (;;) {
    auto c = co_await l->Accept();
    // Closing the listener makes Accept fail, which is how this task ends.
    if (!c) co_return;
    (void)co_await (*c)->Write(std::as_bytes(std::span(*payload)));
    (void)(*c)->Close();
  }
}

struct UnreadCase {
  const char* name;
  // Compared with the 256 KiB stream window, this decides whether the server can finish sending
  // while nobody reads.
  std::size_t size;
  // Our side ends its writing and waits for the stream to close at both ends
  // before closing it.
  bool half_close_first;
};

class HysteriaUnreadStreams : public ::testing::TestWithParam<UnreadCase> {};

// Streams closed with the server's bytes unread, each way they end, leave the
// connection's window whole: eight of them hold more than it.
TEST_P(HysteriaUnreadStreams, GiveTheConnectionWindowBack) {
  const auto& p = GetParam();
  testing::GoPeer peer(HyArgs());
  ASSERT_NE(peer.Port(), 0);
  auto cfg = HyConfig(peer);
  cfg.send_bps = cfg.recv_bps = 200'000'000;
  // The server's answer is read under the read deadline.
  cfg.fast_open = true;
  auto& q = cfg.quic.config;
  // Equal initial and maximum values keep the windows from growing. Eight unread streams of 200
  // KiB make 1600 KiB, more than the connection's 1024 KiB, so credit that is not given back would
  // stall a later stream. With the 1 MiB payload each stream stops at 256 KiB, which still adds up
  // to 2048 KiB.
  q.initial_stream_receive_window = q.max_stream_receive_window = 256 << 10;
  q.initial_connection_receive_window = q.max_connection_receive_window = 1 << 20;
  net::socket::RunTaskWithin(60s, [&](auto ex) -> Task<void> {
    auto l = std::make_shared<net::socket::TcpListener>(
        *net::socket::TcpListener::Listen(ex, net::Addr{"tcp", "127.0.0.1", 0}));
    auto payload = std::make_shared<const sstest::Bytes>(sstest::Payload(p.size, 9));
    asio::co_spawn(ex, HycSendThenClose(l, payload), asio::detached);
    auto client = std::make_shared<Client>(cfg);
    // On every way out: the accepting task ends and the connection closes.
    struct Ender {
      std::function<void()> f;
      ~Ender() { f(); }
    } ender{[&] {
      (void)client->Close();
      l->Close();
    }};
    PacketDialerPtr dialer = std::make_shared<HyTestDialer>();
    std::string host = "127.0.0.1";
    for (int i = 0; i < 8; ++i) {
      auto c = co_await client->DialTCP(host, l->LocalAddr().port, dialer);
      HYC_CO_ASSERT(c);
      (void)(*c)->SetReadDeadline(net::Clock::now() + 5s);
      std::array<std::byte, 1> one;
      // One byte is enough to take the server's answer off the stream and show that data has begun
      // to arrive; the rest stays unread.
      auto n = co_await (*c)->Read(one);
      if (!n) {
        ADD_FAILURE() << "stream " << i << ": " << n.error().Text();
        co_return;
      }
      if (p.half_close_first) {
        auto* half = dynamic_cast<net::HalfCloser*>(c->get());
        HYC_CO_ASSERT(half != nullptr && half->CloseWrite());
      }
      // What the windows let through arrives; nobody reads it.
      co_await testing::Sleep(100ms);
      (void)(*c)->Close();
    }
    // This ninth stream is read to the end. If the earlier ones had kept window credit, it would
    // run out of room and fail at the 5 s deadline.
    auto c = co_await client->DialTCP(host, l->LocalAddr().port, dialer);
    HYC_CO_ASSERT(c);
    (void)(*c)->SetReadDeadline(net::Clock::now() + 5s);
    sstest::Bytes got;
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto n = co_await (*c)->Read(buf);
      if (!n) {
        // Only a regular end counts; a timeout would show up here as another error.
        EXPECT_TRUE(n.error().Is(net::ErrEof)) << n.error().Text();
        break;
      }
      const auto* b = reinterpret_cast<const std::uint8_t*>(buf.data());
      got.insert(got.end(), b, b + *n);
    }
    EXPECT_TRUE(got == *payload) << got.size();
    (void)(*c)->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Ends, HysteriaUnreadStreams,
    ::testing::Values(UnreadCase{"server_fin_then_both_ends_closed", 200 << 10, true},
                      UnreadCase{"server_fin_then_closed", 200 << 10, false},
                      // More than the stream's window: the server still sends when we stop it.
                      UnreadCase{"closed_while_the_server_sends", 1 << 20, false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(HysteriaClient, UdpSessionCarriesLargeDatagramsInFragments) {
  testing::GoPeer peer(HyArgs());
  ASSERT_NE(peer.Port(), 0);
  auto cfg = HyConfig(peer);
  net::socket::RunTask([&](auto ex) -> Task<void> {
    sstest::UdpEchoServer echo(ex);
    auto client = std::make_shared<Client>(cfg);
    PacketDialerPtr dialer = std::make_shared<HyTestDialer>();
    auto u = co_await client->DialUDP(dialer);
    if (!u) {
      ADD_FAILURE() << u.error().Text();
      co_return;
    }
    const Addr to{"udp", "127.0.0.1", echo.Port()};
    std::array<std::byte, 8192> buf;
    // 100 bytes fit in one QUIC datagram; 3000 do not, so WriteTo splits them and the reply comes
    // back through the Defragger.
    for (std::size_t size : {100u, 3000u}) {
      const auto payload = sstest::Payload(size, 9);
      auto w = co_await (*u)->WriteTo(std::as_bytes(std::span(payload)), to);
      HYC_CO_ASSERT(w);
      (void)(*u)->SetReadDeadline(net::Clock::now() + 5s);
      auto r = co_await (*u)->ReadFrom(buf);
      if (!r) {
        ADD_FAILURE() << size << ": " << r.error().Text();
        co_return;
      }
      EXPECT_EQ(r->size, size);
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), reinterpret_cast<std::uint8_t*>(buf.data())));
      // The source is the echo server's address, carried inside the message, not the address of
      // the proxy server.
      EXPECT_EQ(r->from, to);
      // Shows that the fragments were joined before they left the peer, as the echo server got one
      // whole payload.
      EXPECT_EQ(echo.LastSeen(), payload);
    }
    // Closing the session wakes a reader with "closed".
    EXPECT_TRUE((*u)->Close());
    auto after = co_await (*u)->ReadFrom(buf);
    HYC_CO_ASSERT(!after);
    EXPECT_EQ(after.error().Text(), "closed");
    (void)client->Close();
    echo.Stop();
  });
}

TEST(HysteriaClient, ClosedClientRefusesAndProtocolsAreChecked) {
  testing::GoPeer peer(HyArgs());
  ASSERT_NE(peer.Port(), 0);
  net::socket::RunTask([&](auto) -> Task<void> {
    PacketDialerPtr dialer = std::make_shared<HyTestDialer>();
    auto cfg = HyConfig(peer);
    auto client = std::make_shared<Client>(cfg);
    // Closing before the first dial leaves no connection to end; both dials must then fail on the
    // flag, without connecting.
    EXPECT_TRUE(client->Close());
    std::string host = "127.0.0.1";
    auto c = co_await client->DialTCP(host, 1, dialer);
    HYC_CO_ASSERT(!c);
    EXPECT_EQ(c.error().Text(), "closed");
    auto u = co_await client->DialUDP(dialer);
    HYC_CO_ASSERT(!u);
    EXPECT_EQ(u.error().Text(), "closed");
    // QUICDial turns these names down before it opens a socket, so the running peer is not
    // contacted.
    for (const auto& [proto, text] : std::vector<std::pair<std::string, std::string>>{
             {"faketcp", "faketcp is not supported on this platform"}, {"tcp", "unsupported protocol: tcp"}}) {
      auto cf = HyConfig(peer);
      cf.protocol = proto;
      auto cl = std::make_shared<Client>(cf);
      auto d = co_await cl->DialTCP(host, 1, dialer);
      HYC_CO_ASSERT(!d);
      EXPECT_EQ(d.error().Text(), text);
    }
  });
}

TEST(HysteriaClient, ReconnectsAfterServerRestart) {
  auto peer = std::make_unique<testing::GoPeer>(HyArgs());
  ASSERT_NE(peer->Port(), 0);
  // Saved because the new server must take the same port, the one the client's configuration
  // names.
  const auto port = peer->Port();
  auto cfg = HyConfig(*peer);
  cfg.quic.tls.insecure_skip_verify = true;  // the new server has a certificate of its own
  net::socket::RunTaskWithin(60s, [&](auto ex) -> Task<void> {
    sstest::EchoServer echo(ex);
    auto client = std::make_shared<Client>(cfg);
    PacketDialerPtr dialer = std::make_shared<HyTestDialer>();
    const auto payload = sstest::Payload(1000, 4);
    std::string host = "127.0.0.1";
    {
      auto c = co_await client->DialTCP(host, echo.Port(), dialer);
      HYC_CO_ASSERT(c);
      EXPECT_TRUE(co_await sstest::RoundTrip(**c, payload) == payload);
    }
    // Holding the handle lets the test wait for the old connection's end and tell it from the new
    // one.
    auto first = client->Session();
    // The old server has to be gone first, or the port would still be taken.
    peer.reset();
    // The same port, a new server; the old connection idles out.
    std::vector<std::string> args = HyArgs({"-listen", "127.0.0.1:" + std::to_string(port)});
    peer = std::make_unique<testing::GoPeer>(args);
    HYC_CO_ASSERT(peer->Port() == port);
    (void)co_await first->Done();
    // The client still holds the dead connection; opening a stream on it fails, and the same dial
    // reconnects and tries again.
    auto c = co_await client->DialTCP(host, echo.Port(), dialer);
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      co_return;
    }
    EXPECT_TRUE(co_await sstest::RoundTrip(**c, payload) == payload);
    EXPECT_NE(client->Session(), first);
    (void)client->Close();
    echo.Stop();
  });
}

}  // namespace
}  // namespace zentra::transport::hysteria::core
