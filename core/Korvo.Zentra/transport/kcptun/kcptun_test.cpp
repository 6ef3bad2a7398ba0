// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/kcptun/kcptun.h"

#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "common/net/socket/tcp_conn.h"
#include "common/net/socket/udp_conn.h"
#include "testing/log_capture.h"
#include "transport/kcptun/kcptun_testing.h"
#include "transport/shadowsocks/core/peer_testing.h"

namespace zentra::transport::kcptun {
namespace {

namespace sstest = transport::shadowsocks::sstest;
using net::socket::RunTask;
using sstest::Bytes;
using zentra::testing::FreePort;

TEST(KcptunConfig, EmptyConfigTakesTheDefaults) {
  Config c;
  c.FillDefaults();
  EXPECT_EQ(c.Key, "my own phrase!");
  EXPECT_EQ(c.Crypt, "aes");
  EXPECT_EQ(c.Mode, "fast");
  EXPECT_EQ(c.NoDelay, 0);
  EXPECT_EQ(c.Interval, 30);
  EXPECT_EQ(c.Resend, 2);
  EXPECT_EQ(c.NoCongestion, 1);
  EXPECT_EQ(c.Conn, 1);
  EXPECT_EQ(c.AutoExpire, 0);
  EXPECT_EQ(c.ScavengeTTL, 600);
  EXPECT_EQ(c.MTU, 1350);
  EXPECT_EQ(c.SndWnd, 128);
  EXPECT_EQ(c.RcvWnd, 512);
  EXPECT_EQ(c.DataShard, 10);
  EXPECT_EQ(c.ParityShard, 3);
  EXPECT_FALSE(c.NoComp);
  EXPECT_EQ(c.SmuxVer, 1);
  EXPECT_EQ(c.SockBuf, 4194304);
  EXPECT_EQ(c.SmuxBuf, 4194304);
  EXPECT_EQ(c.StreamBuf, 2097152);
  const auto s = c.SmuxConfig();
  EXPECT_EQ(s.Version, 1);
  EXPECT_EQ(s.KeepAliveInterval, std::chrono::seconds(10));
  EXPECT_EQ(s.KeepAliveTimeout, std::chrono::seconds(30));
  EXPECT_EQ(s.MaxFrameSize, 32768u);
  EXPECT_TRUE(VerifySmuxConfig(s));
}

TEST(KcptunConfig, PresetsWarningsAndTimeouts) {
  zentra::testing::LogCapture logs;
  Config fast3;
  fast3.Mode = "fast3";
  fast3.NoDelay = 0;
  fast3.Interval = 100;
  fast3.FillDefaults();
  EXPECT_EQ(fast3.NoDelay, 1);
  EXPECT_EQ(fast3.Interval, 10);

  Config manual;
  manual.Mode = "manual";
  manual.Resend = 5;
  manual.FillDefaults();
  EXPECT_EQ(manual.Interval, 50);
  EXPECT_EQ(manual.Resend, 5);
  EXPECT_EQ(manual.NoCongestion, 0);

  Config v3;
  v3.SmuxVer = 3;
  v3.FillDefaults();
  EXPECT_EQ(v3.SmuxVer, 2);
  EXPECT_EQ(logs.Count("unsupported smux version: 3"), 1);

  Config ttl;
  ttl.AutoExpire = 60;
  ttl.FillDefaults();
  EXPECT_TRUE(logs.Has("WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth."));
  EXPECT_TRUE(logs.Has("Try limiting scavengettl to a smaller value."));

  for (const auto& [keepalive, timeout] : {std::pair{30, 90}, std::pair{29, 30}}) {
    Config k;
    k.KeepAlive = keepalive;
    k.FillDefaults();
    EXPECT_EQ(k.SmuxConfig().KeepAliveTimeout, std::chrono::seconds(timeout)) << keepalive;
  }
  Config bad;
  bad.StreamBuf = 8 << 20;
  bad.FillDefaults();
  EXPECT_EQ(VerifySmuxConfig(bad.SmuxConfig()).error().Text(),
            "max stream buffer must not be larger than max receive buffer");
}

TEST(KcptunConfig, ConnRangeAndFallbackWarnings) {
  zentra::testing::LogCapture logs;
  for (int conn : {-1, 65536, 70000}) {
    Config c;
    c.Conn = conn;
    auto client = Client::New(c);
    ASSERT_FALSE(client) << conn;
    EXPECT_EQ(client.error().Text(), "kcptun conn must be between 1 and 65535");
  }
  Config c;
  c.Crypt = "rot13";
  c.Conn = 65535;
  auto client = Client::New(c);
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->Settings().Crypt, "aes");
  EXPECT_EQ(logs.Count("using the built-in default key"), 1);
  EXPECT_EQ(logs.Count("unknown crypt rot13, using aes"), 1);
  Config keyed;
  keyed.Key = "k";
  auto server = Server::New(keyed);
  ASSERT_TRUE(server);
  EXPECT_EQ(logs.Count("using the built-in default key"), 1);
}

// A dial function toward the KCP server on UDP `port` of 127.0.0.1.
DialFunc DialLoopback(std::uint16_t port, int* dials = nullptr) {
  return [port, dials](const context::Context&) -> Task<Result<Dialed>> {
    if (dials) ++*dials;
    auto ex = co_await asio::this_coro::executor;
    auto pc = net::socket::UdpConn::Listen(ex, net::Addr{"udp", "127.0.0.1", 0});
    if (!pc) co_return Fail(pc.error());
    co_return Dialed{std::move(*pc), net::Addr{"udp", "127.0.0.1", port}};
  };
}

// Round trips of `payload` on `streams` streams at once through our client.
void EchoThroughClient(Client& client, DialFunc dial, const Bytes& payload, int streams, const std::string& what) {
  RunTask([&](auto ex) -> Task<void> {
    std::vector<std::unique_ptr<net::Conn>> conns;
    for (int i = 0; i < streams; ++i) {
      const auto bg = context::Context::Background();
      auto c = co_await client.OpenStream(bg, dial);
      EXPECT_TRUE(c) << what << ": " << c.error().Text();
      if (!c) co_return;
      conns.push_back(std::move(*c));
    }
    for (auto& c : conns) {
      (void)c->SetDeadline(net::Clock::now() + std::chrono::seconds(30));
      auto back = co_await sstest::RoundTrip(*c, payload);
      EXPECT_TRUE(back == payload) << what << ": " << back.size() << " of " << payload.size();
      (void)c->Close();
    }
    client.CloseSessions();
  });
}

struct PeerCase {
  Config ours;
  Config theirs;  // the peer's flags (shards differ for the off-switch)
  std::string what;
};

std::vector<PeerCase> PeerCases() {
  struct Row {
    const char* crypt;
    bool nocomp;
    int smuxver;
    const char* mode;
    int ds, ps;            // ours
    int peer_ds, peer_ps;  // the peer's
  };
  // Zero shards take the defaults here; negative ones turn FEC off, which the
  // peer does with zero. "null" is not in the table: Debian's kcptun does not
  // know it and silently runs AES instead (see NullAndNoneFraming).
  const Row rows[] = {
      {"aes", false, 1, "fast", 10, 3, 10, 3},      {"aes-128", true, 2, "fast2", -1, -1, 0, 0},
      {"aes-192", false, 1, "fast3", 0, 0, 10, 3},  {"salsa20", false, 2, "normal", 10, 3, 10, 3},
      {"blowfish", true, 1, "fast", -1, -1, 0, 0},  {"twofish", false, 1, "fast", 10, 3, 10, 3},
      {"cast5", false, 2, "manual", -1, -1, 0, 0},  {"3des", true, 1, "fast", 10, 3, 10, 3},
      {"tea", false, 1, "fast2", -1, -1, 0, 0},     {"xtea", false, 2, "fast", 10, 3, 10, 3},
      {"xor", true, 1, "fast", 10, 3, 10, 3},       {"none", false, 1, "fast3", -1, -1, 0, 0},
  };
  std::vector<PeerCase> out;
  for (const auto& r : rows) {
    PeerCase c;
    c.ours.Key = "kcp test key";
    c.ours.Crypt = r.crypt;
    c.ours.NoComp = r.nocomp;
    c.ours.SmuxVer = r.smuxver;
    c.ours.Mode = r.mode;
    c.ours.DataShard = r.ds;
    c.ours.ParityShard = r.ps;
    c.theirs = c.ours;
    c.theirs.DataShard = r.peer_ds;
    c.theirs.ParityShard = r.peer_ps;
    if (c.theirs.DataShard == 0 && r.ds == 0) {
      c.theirs.DataShard = 10;
      c.theirs.ParityShard = 3;
    }
    c.what = std::string(r.crypt) + (r.nocomp ? " nocomp" : "") + " smux" + std::to_string(r.smuxver) + " " + r.mode +
             " " + std::to_string(r.ds) + "/" + std::to_string(r.ps);
    out.push_back(std::move(c));
  }
  return out;
}

bool Installed() { return sstest::Installed("/usr/bin/kcptun-server", "kcptun"); }

// A TCP echo server on a thread of its own.
struct EchoOnThread {
  EchoOnThread() : echo(io.get_executor()), thread([this] {
    auto guard = asio::make_work_guard(io);
    io.run();
  }) {}
  ~EchoOnThread() {
    asio::post(io, [this] { echo.Stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    io.stop();
    thread.join();
  }
  asio::io_context io;
  sstest::EchoServer echo;
  std::thread thread;
};

TEST(Kcptun, OurClientThroughKcptunServer) {
  if (!Installed()) return;
  const Bytes payload = sstest::Payload(300000, 5);
  EchoOnThread echo;
  for (const auto& c : PeerCases()) {
    const auto port = FreePort(SOCK_DGRAM);
    auto server = kcptest::KcptunServer(port, echo.echo.Port(), c.theirs);
    ASSERT_TRUE(server->Ready()) << c.what;
    auto client = Client::New(c.ours);
    ASSERT_TRUE(client) << client.error().Text();
    EchoThroughClient(**client, DialLoopback(port), payload, 2, c.what);
    (*client)->Close();
  }
}

// Serves `config` on a UDP socket of its own, echoing every stream.
struct OurServer {
  explicit OurServer(const Config& config) {
    auto s = Server::New(config);
    EXPECT_TRUE(s);
    server = *s;
    auto pc = net::socket::UdpConn::Listen(io.get_executor(), net::Addr{"udp", "127.0.0.1", 0});
    port = (*pc)->LocalAddr().port;
    sock = std::shared_ptr<net::PacketConn>(std::move(*pc));
    asio::co_spawn(io, Run(server, sock), asio::detached);
    thread = std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
  ~OurServer() {
    asio::post(io, [s = sock] { (void)s->Close(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    io.stop();
    thread.join();
  }
  static Task<void> Run(std::shared_ptr<Server> server, std::shared_ptr<net::PacketConn> sock) {
    auto echo = [](net::ConnPtr c) -> Task<void> {
      std::vector<std::byte> buf(65536);
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n) break;
        if (!co_await c->Write(std::span(buf).first(*n))) break;
      }
      (void)c->Close();
    };
    (void)co_await server->Serve(sock, echo);
  }
  asio::io_context io;
  std::shared_ptr<Server> server;
  std::shared_ptr<net::PacketConn> sock;
  std::uint16_t port = 0;
  std::thread thread;
};

// Round trips of `payload` through a TCP port (a kcptun-client).
void EchoThroughPort(std::uint16_t port, const Bytes& payload, const std::string& what) {
  RunTask([&](auto) -> Task<void> {
    const net::Addr at{"tcp", "127.0.0.1", port};
    auto dialing = net::socket::TcpConn::Dial(at);
    auto c = co_await std::move(dialing);
    EXPECT_TRUE(c) << what;
    if (!c) co_return;
    (void)(*c)->SetDeadline(net::Clock::now() + std::chrono::seconds(30));
    auto back = co_await sstest::RoundTrip(**c, payload);
    EXPECT_TRUE(back == payload) << what << ": " << back.size() << " of " << payload.size();
  });
}

TEST(Kcptun, KcptunClientThroughOurServer) {
  if (!Installed()) return;
  const Bytes payload = sstest::Payload(300000, 6);
  for (const auto& c : PeerCases()) {
    OurServer server(c.ours);
    const auto local = FreePort();
    auto client = kcptest::KcptunClient(local, server.port, c.theirs);
    ASSERT_TRUE(client->Ready()) << c.what;
    EchoThroughPort(local, payload, c.what);
  }
}

TEST(Kcptun, PoolTakesSessionsInTurnAndRedialsFailedEntries) {
  if (!Installed()) return;
  Config c;
  c.Key = "pool";
  c.Conn = 3;
  OurServer server(c);
  auto client = Client::New(c);
  ASSERT_TRUE(client);
  int dials = 0;
  const Bytes payload = sstest::Payload(1000, 2);
  EchoThroughClient(**client, DialLoopback(server.port, &dials), payload, 4, "pool");
  EXPECT_EQ(dials, 3);  // sessions 0, 1, 2, then 0 again
  // A failing dial reaches only the caller whose pick needed it.
  Config one = c;
  one.Conn = 2;
  auto fresh = Client::New(one);
  ASSERT_TRUE(fresh);
  RunTask([&](auto) -> Task<void> {
    const auto bg = context::Context::Background();
    const DialFunc good = DialLoopback(server.port);
    auto ok = co_await (*fresh)->OpenStream(bg, good);
    EXPECT_TRUE(ok);
    DialFunc failing = [](const context::Context&) -> Task<Result<Dialed>> { co_return Fail(Error("no route")); };
    auto bad = co_await (*fresh)->OpenStream(bg, failing);
    EXPECT_FALSE(bad);
    if (!bad) EXPECT_EQ(bad.error().Text(), "no route");
    // The failure left entry 1 empty and the turn on it: the next stream
    // dials it again, the one after that finds entry 0 live and dials nothing.
    auto redial = co_await (*fresh)->OpenStream(bg, good);
    EXPECT_TRUE(redial);
    auto again = co_await (*fresh)->OpenStream(bg, failing);
    EXPECT_TRUE(again);
    (*fresh)->CloseSessions();
  });
}

}  // namespace
}  // namespace zentra::transport::kcptun
