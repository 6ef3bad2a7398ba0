// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/kcptun/kcptun.h"

#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "common/net/socket/tcp_conn.h"
#include "common/net/socket/udp_conn.h"
#include <zlib.h>

#include "testing/bytes.h"
#include "testing/io_loop.h"
#include "testing/log_capture.h"
#include "testing/shell.h"
#include "transport/kcptun/fec.h"
#include "transport/kcptun/kcptun_testing.h"
#include "transport/shadowsocks/core/peer_testing.h"

namespace zentra::transport::kcptun {
namespace {

namespace sstest = transport::shadowsocks::sstest;
using net::socket::RunTask;
using sstest::Bytes;
using zentra::testing::FreePort;

// Pins the values an untouched config ends up with. Both ends have to agree on several of them,
// such as key, cipher and shards, so changing a default can break existing peers.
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

// Covers the places where `FillDefaults` changes what the caller gave or derives one value from
// another.
TEST(KcptunConfig, PresetsWarningsAndTimeouts) {
  zentra::testing::LogCapture logs;
  Config fast3;
  fast3.Mode = "fast3";
  fast3.NoDelay = 0;
  fast3.Interval = 100;
  fast3.FillDefaults();
  // A named mode wins over explicit values: the 0 and 100 set above are replaced.
  EXPECT_EQ(fast3.NoDelay, 1);
  EXPECT_EQ(fast3.Interval, 10);

  Config manual;
  manual.Mode = "manual";
  manual.Resend = 5;
  manual.FillDefaults();
  // In manual mode the caller's Resend of 5 is kept, while the unset interval becomes 50.
  EXPECT_EQ(manual.Interval, 50);
  EXPECT_EQ(manual.Resend, 5);
  EXPECT_EQ(manual.NoCongestion, 0);

  Config v3;
  v3.SmuxVer = 3;
  v3.FillDefaults();
  // The unsupported version is lowered to 2 with a warning instead of being refused.
  EXPECT_EQ(v3.SmuxVer, 2);
  EXPECT_EQ(logs.Count("unsupported smux version: 3"), 1);

  Config ttl;
  // ScavengeTTL is left unset and takes its default of 600, which is above 60 and so triggers the
  // warning.
  ttl.AutoExpire = 60;
  ttl.FillDefaults();
  EXPECT_TRUE(logs.Has("WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth."));
  EXPECT_TRUE(logs.Has("Try limiting scavengettl to a smaller value."));

  // The timeout has to stay above the keep-alive interval: 29 keeps the usual 30 seconds, while 30
  // would equal it and gets 90.
  for (const auto& [keepalive, timeout] : {std::pair{30, 90}, std::pair{29, 30}}) {
    Config k;
    k.KeepAlive = keepalive;
    k.FillDefaults();
    EXPECT_EQ(k.SmuxConfig().KeepAliveTimeout, std::chrono::seconds(timeout)) << keepalive;
  }
  Config bad;
  // 8 MiB per stream against the default receive buffer of 4 MiB. `FillDefaults` lets this
  // through; only the verify step reports it.
  bad.StreamBuf = 8 << 20;
  bad.FillDefaults();
  EXPECT_EQ(VerifySmuxConfig(bad.SmuxConfig()).error().Text(),
            "max stream buffer must not be larger than max receive buffer");
}

TEST(KcptunConfig, ConnRangeAndFallbackWarnings) {
  zentra::testing::LogCapture logs;
  // The values just outside both ends of the range, and one well beyond it.
  for (int conn : {-1, 65536, 70000}) {
    Config c;
    c.Conn = conn;
    auto client = Client::New(c);
    ASSERT_FALSE(client) << conn;
    EXPECT_EQ(client.error().Text(), "kcptun conn must be between 1 and 65535");
  }
  Config c;
  c.Crypt = "rot13";
  // The upper bound is itself valid. `New` opens no connection, so the large pool costs nothing
  // here.
  c.Conn = 65535;
  auto client = Client::New(c);
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->Settings().Crypt, "aes");
  // The three refused clients had no key either, but the range check returns before the warning,
  // so only this client logged it.
  EXPECT_EQ(logs.Count("using the built-in default key"), 1);
  EXPECT_EQ(logs.Count("crypt"), 0);  // the fallback is silent
  Config keyed;
  keyed.Key = "k";
  auto server = Server::New(keyed);
  ASSERT_TRUE(server);
  // Still 1, because the server was given a key.
  EXPECT_EQ(logs.Count("using the built-in default key"), 1);
}

// A dial function toward the KCP server on UDP `port` of 127.0.0.1.
DialFunc DialLoopback(std::uint16_t port, int* dials = nullptr) {
  // Each call binds a new socket to a free port on the caller's executor. `dials` counts attempts,
  // including failed ones, and must outlive the returned function.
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
  RunTask([&](auto) -> Task<void> {
    // All streams are opened before the first is used, so they are live together and spread over
    // the pool, though the round trips run one after another.
    std::vector<std::unique_ptr<net::Conn>> conns;
    for (int i = 0; i < streams; ++i) {
      const auto bg = context::Context::Background();
      auto c = co_await client.OpenStream(bg, dial);
      EXPECT_TRUE(c) << what << ": " << c.error().Text();
      // A coroutine cannot contain the plain `return` of the ASSERT macros, so the check is an
      // EXPECT followed by `co_return`.
      if (!c) co_return;
      conns.push_back(std::move(*c));
    }
    for (auto& c : conns) {
      (void)c->SetDeadline(net::Clock::now() + std::chrono::seconds(30));
      auto back = co_await sstest::RoundTrip(*c, payload);
      EXPECT_TRUE(back == payload) << what << ": " << back.size() << " of " << payload.size();
      (void)c->Close();
    }
    // Called inside the task, while the loop that owns the sessions is still running and can carry
    // out the close.
    client.CloseSessions();
  });
}

// One combination of settings to try against the real program. The two configs must describe the
// same wire format, even where they spell it differently.
struct PeerCase {
  Config ours;
  Config theirs;  // the peer's flags (shards differ for the off-switch)
  std::string what;
};

// Each row varies several settings at once, so all the listed ciphers, modes and multiplexer
// versions are met without trying every combination.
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
    // The peer starts from the same settings, and only the shard counts are then replaced, since
    // the two sides write "off" differently.
    c.theirs = c.ours;
    c.theirs.DataShard = r.peer_ds;
    c.theirs.ParityShard = r.peer_ps;
    if (c.theirs.DataShard == 0 && r.ds == 0) {
      c.theirs.DataShard = 10;
      c.theirs.ParityShard = 3;
    }
    // The label goes into failure messages, to show which row broke.
    c.what = std::string(r.crypt) + (r.nocomp ? " nocomp" : "") + " smux" + std::to_string(r.smuxver) + " " + r.mode +
             " " + std::to_string(r.ds) + "/" + std::to_string(r.ps);
    out.push_back(std::move(c));
  }
  // A name that is no cipher: AES, against a peer told "aes".
  PeerCase bogus = out.front();
  // Only our side gets the unknown name. The peer's config, copied from the first row, still says
  // "aes", so the round trip passes only if both use the same cipher.
  bogus.ours.Crypt = "bogus-cipher";
  bogus.what = "bogus-cipher against aes";
  out.push_back(std::move(bogus));
  return out;
}

// The tests against the real program return at once when this is false.
bool Installed() { return sstest::Installed("/usr/bin/kcptun-server", "kcptun"); }

// A TCP echo server on a thread of its own.
struct EchoOnThread {
  // Members are built in the order they are declared, so the thread, declared last, starts only
  // when `io` and `echo` exist. Moving it up would let it run on unbuilt objects.
  EchoOnThread() : echo(io.get_executor()), thread([this] {
    // Keeps `run()` from returning while there is nothing to do.
    auto guard = asio::make_work_guard(io);
    io.run();
  }) {}
  // The stop is posted so that it runs on the server's own thread. The short sleep lets it and the
  // handlers it wakes finish before the loop is stopped, and the join must come before the members
  // are destroyed.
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

// Sends data through our client, the installed kcptun server and a TCP echo server behind it, then
// back. This checks our wire format against an independent implementation.
TEST(Kcptun, OurClientThroughKcptunServer) {
  if (!Installed()) return;
  const Bytes payload = sstest::Payload(300000, 5);
  EchoOnThread echo;
  zentra::testing::LogCapture logs;
  for (const auto& c : PeerCases()) {
    // Each case has its own port, so a late datagram from the previous case cannot reach this
    // server.
    auto port = FreePort(SOCK_DGRAM);
    auto server = kcptest::KcptunServer(port, echo.echo.Port(), c.theirs);
    ASSERT_TRUE(server->Ready()) << c.what;
    auto client = Client::New(c.ours);
    ASSERT_TRUE(client) << client.error().Text();
    EchoThroughClient(**client, DialLoopback(port), payload, 2, c.what);
    (*client)->Close();
  }
  // The cases include the unknown cipher name, so this also checks that its fallback logs nothing.
  EXPECT_EQ(logs.Count("crypt"), 0) << logs.All();
}

// Serves `config` on a UDP socket of its own, echoing every stream.
struct OurServer {
  // Binds to port 0 and reads the chosen port back. The thread starts last, when the members it
  // uses have been set and the serving task is already queued.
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
    // Closing the socket makes the pending read fail, which ends `Serve`. It is posted because the
    // socket belongs to the loop's thread, and the captured pointer keeps it alive until then.
    asio::post(io, [s = sock] { (void)s->Close(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    io.stop();
    thread.join();
  }
  // Static, with shared pointers passed by value, so the coroutine's frame keeps the server and
  // socket alive by itself.
  static Task<void> Run(std::shared_ptr<Server> server, std::shared_ptr<net::PacketConn> sock) {
    // The lambda captures nothing, so the stream tasks do not depend on the closure still
    // existing.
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
  // The 30-second deadline turns a stalled tunnel into a short read and a failed comparison
  // instead of a hang.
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

// The reverse of the test above: the installed client connects to our server, so the accepting
// side is checked against the same settings.
TEST(Kcptun, KcptunClientThroughOurServer) {
  if (!Installed()) return;
  const Bytes payload = sstest::Payload(300000, 6);
  for (const auto& c : PeerCases()) {
    // Built before the client and so destroyed after it, which means that the client does not lose
    // its server halfway through.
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
  // Three slots for four streams, so one slot has to be used twice.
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
  // Two slots make the turn easy to follow: the first stream takes entry 0, and the next pick is
  // entry 1.
  one.Conn = 2;
  auto fresh = Client::New(one);
  ASSERT_TRUE(fresh);
  RunTask([&](auto) -> Task<void> {
    const auto bg = context::Context::Background();
    const DialFunc good = DialLoopback(server.port);
    auto ok = co_await (*fresh)->OpenStream(bg, good);
    EXPECT_TRUE(ok);
    // Also serves as a probe below: a stream that opens with this function proves that no dial was
    // needed.
    DialFunc failing = [](const context::Context&) -> Task<Result<Dialed>> { co_return Fail(Error("no route")); };
    auto bad = co_await (*fresh)->OpenStream(bg, failing);
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(bad.error().Text(), "no route");
    }
    // The failure left entry 1 empty and the turn on it: the next stream
    // dials it again, the one after that finds entry 0 live and dials nothing.
    auto redial = co_await (*fresh)->OpenStream(bg, good);
    EXPECT_TRUE(redial);
    auto again = co_await (*fresh)->OpenStream(bg, failing);
    EXPECT_TRUE(again);
    (*fresh)->CloseSessions();
  });
}

TEST(Kcptun, ExpiredSessionsMoveOnAndAreScavenged) {
  zentra::testing::LogCapture logs;
  // The level is global to the process, so it is put back at the end for later tests.
  const auto level = log::Level();
  // The scavenger reports at debug level, and the test waits for its message.
  log::SetLevel(log::LogLevel::Debug);
  Config c;
  c.Key = "expiry";
  c.AutoExpire = 1;
  // With both values at 1, a session may be closed 2 seconds after its dial. The first sweep comes
  // at about 5 seconds, so it can close the session straight away.
  c.ScavengeTTL = 1;
  OurServer server(c);
  auto client = Client::New(c);
  ASSERT_TRUE(client);
  int dials = 0;
  RunTask([&](auto) -> Task<void> {
    const auto bg = context::Context::Background();
    const DialFunc dial = DialLoopback(server.port, &dials);
    auto first = co_await (*client)->OpenStream(bg, dial);
    EXPECT_TRUE(first);
    // Takes the same session again, as the pool has a single slot that has not expired.
    auto again = co_await (*client)->OpenStream(bg, dial);
    EXPECT_EQ(dials, 1);  // not expired yet
    // Just past the expiry of 1 second, and well before the first sweep.
    co_await zentra::testing::Sleep(std::chrono::milliseconds(1200));
    auto later = co_await (*client)->OpenStream(bg, dial);
    EXPECT_TRUE(later);
    EXPECT_EQ(dials, 2);  // a fresh session; the old one goes on
    // The scavenger sweeps every 5 s and closes the first session, whose
    // expiry and time to live have passed.
    (void)co_await zentra::testing::WaitUntilAsync([&] { return logs.Has("scavenger: session closed due to ttl: "); },
                                                   zentra::testing::kWaitTimeout, std::chrono::milliseconds(100));
    (*client)->Close();
    (*client)->CloseSessions();
  });
  // The address after the prefix shows that the socket's local address was recorded before the
  // socket was handed to the session.
  EXPECT_TRUE(logs.Has("scavenger: session closed due to ttl: 127.0.0.1:"));
  log::SetLevel(level);
}

// The pool has one slot by default, so the second trip must reuse the session dialled by the first
// although it runs on another loop.
TEST(Kcptun, StreamsFromAnotherContextReachTheSessionThroughItsOwner) {
  Config c;
  c.Key = "two contexts";
  OurServer server(c);
  auto client = Client::New(c);
  ASSERT_TRUE(client);
  const Bytes payload = sstest::Payload(200000, 8);
  // This coroutine refers to its captures through the closure, so the closure has to be a named
  // variable that outlives both runs.
  auto trip = [&]() -> Task<bool> {
    const auto bg = context::Context::Background();
    const DialFunc dial = DialLoopback(server.port);
    auto s = co_await (*client)->OpenStream(bg, dial);
    if (!s) co_return false;
    (void)(*s)->SetDeadline(net::Clock::now() + std::chrono::seconds(20));
    auto back = co_await sstest::RoundTrip(**s, payload);
    (void)(*s)->Close();
    co_return back == payload;
  };
  {
    // Both loops stay alive through both trips: the second depends on `owner` still running to
    // serve the calls made from `other`.
    zentra::testing::IoLoop owner, other;
    EXPECT_TRUE(owner.Run(trip()));  // dials the session on `owner`
    EXPECT_TRUE(other.Run(trip()));  // uses it from `other`
    (*client)->CloseSessions();
  }
}

// The first datagram a client with `config` sends.
std::vector<std::uint8_t> FirstDatagram(const Config& config) {
  std::vector<std::uint8_t> got;
  auto client = Client::New(config);
  EXPECT_TRUE(client);
  RunTask([&](auto ex) -> Task<void> {
    auto server = net::socket::UdpConn::Listen(ex, net::Addr{"udp", "127.0.0.1", 0});
    const auto port = (*server)->LocalAddr().port;
    const auto bg = context::Context::Background();
    const DialFunc dial = DialLoopback(port);
    auto s = co_await (*client)->OpenStream(bg, dial);
    EXPECT_TRUE(s);
    // Larger than the default MTU of 1350, so the datagram is not cut.
    std::vector<std::byte> buf(2048);
    auto n = co_await (*server)->ReadFrom(buf);
    if (n) got.assign(reinterpret_cast<std::uint8_t*>(buf.data()), reinterpret_cast<std::uint8_t*>(buf.data()) + n->size);
    (*client)->CloseSessions();
    (void)(*server)->Close();
  });
  return got;
}

TEST(Kcptun, NullAndNoneFraming) {
  // "null": no cipher layer, the FEC header first.
  Config null;
  null.Crypt = "null";
  auto d = FirstDatagram(null);
  // Room for an 8-byte FEC header and a 24-byte KCP header.
  ASSERT_GE(d.size(), 8u + 24u);
  EXPECT_EQ(d[4], 0xf1);
  EXPECT_EQ(d[5], 0x00);
  // The little-endian length at bytes 6 and 7 counts itself and what follows, but not the 6 bytes
  // before it. A datagram of 40 bytes would carry 34.
  EXPECT_EQ(static_cast<std::size_t>(d[6] | d[7] << 8), d.size() - 6);
  EXPECT_EQ(d[8 + 4], 81);  // a KCP push
  // "none": nonce and checksum in clear before the KCP bytes (no FEC here).
  Config none;
  none.Crypt = "none";
  // Negative shard counts turn FEC off, so the KCP bytes start right after the 20 bytes of nonce
  // and checksum.
  none.DataShard = -1;
  none.ParityShard = -1;
  d = FirstDatagram(none);
  ASSERT_GE(d.size(), 20u + 24u);
  // The checksum covers everything after itself: 16 bytes of nonce, 4 of CRC-32, then the data
  // that is summed.
  const auto sum = static_cast<std::uint32_t>(crc32(0, d.data() + 20, static_cast<uInt>(d.size() - 20)));
  // Stored in little-endian order. The last byte is widened before the shift, because 24 places
  // could overflow a signed int.
  EXPECT_EQ(d[16] | d[17] << 8 | d[18] << 16 | static_cast<std::uint32_t>(d[19]) << 24, sum);
  EXPECT_EQ(d[20 + 4], 81);
  // Debian's kcptun has no "null": our two ends carry it.
  null.Key = "null key";
  // Uses the same config at both ends, so the round trip proves that what we send without a cipher
  // layer we can also read.
  OurServer server(null);
  auto client = Client::New(null);
  ASSERT_TRUE(client);
  EchoThroughClient(**client, DialLoopback(server.port), sstest::Payload(100000, 4), 1, "null");
}

// Forwards datagrams between one client and a server, dropping every
// `drop`-th in each direction.
struct LossyRelay {
  std::shared_ptr<net::socket::UdpConn> front, back;
  net::Addr server;
  int drop;
  // One direction of the relay; a second task runs the other. The shared pointer taken by value
  // keeps the relay alive until both tasks have ended.
  static Task<void> Pump(std::shared_ptr<LossyRelay> r, bool up) {
    std::vector<std::byte> buf(65536);
    net::Addr client;
    int n = 0;
    // Up reads from the client's side and writes to the server through `back`; down does the
    // opposite.
    auto& from = up ? r->front : r->back;
    for (;;) {
      auto got = co_await from->ReadFrom(buf);
      if (!got) co_return;
      // The client's address is learned from its own datagrams. Until one has arrived, the other
      // direction has nowhere to send and discards what it reads.
      if (up) r->client = got->from;
      // Counted separately per direction. With `drop` 9, datagrams 9, 18, 27 and so on are lost,
      // so the loss is the same on every run.
      if (++n % r->drop == 0) continue;
      const auto data = std::span(buf).first(got->size);
      if (up) {
        (void)co_await r->back->WriteTo(data, r->server);
      } else if (!r->client.Empty()) {
        // A copy, because the other task may assign `client` while this write is suspended.
        const net::Addr to = r->client;
        (void)co_await r->front->WriteTo(data, to);
      }
    }
  }
  net::Addr client;
};

// Loses datagrams in both directions and checks that they were rebuilt from parity. An intact
// stream alone would not show this, since KCP would also recover by resending.
TEST(Kcptun, ParityRepairsALossyLinkBothWays) {
  if (!Installed()) return;
  EchoOnThread echo;
  zentra::testing::TempDir dir;
  Config c;
  c.Key = "lossy";
  c.Mode = "fast3";
  const auto port = FreePort(SOCK_DGRAM);
  // The server is asked to write its counters to a file every second, the only view the test has
  // of the peer's decoder.
  std::vector<std::string> args{"/usr/bin/kcptun-server", "--listen", "127.0.0.1:" + std::to_string(port), "--target",
                                "127.0.0.1:" + std::to_string(echo.echo.Port()), "--snmplog", dir.path + "/snmp.csv",
                                "--snmpperiod", "1"};
  for (auto& f : kcptest::Flags(c)) args.push_back(f);
  zentra::testing::Peer server(std::move(args), [port] { return kcptest::UdpBound(port); });
  ASSERT_TRUE(server.Ready());
  auto client = Client::New(c);
  ASSERT_TRUE(client);
  // The total is shared across the process and may include earlier tests, so only its increase
  // counts.
  const auto before = FecRecoveredTotal();
  const Bytes payload = sstest::Payload(400000, 9);
  RunTask([&](auto ex) -> Task<void> {
    auto relay = std::make_shared<LossyRelay>();
    relay->front = *net::socket::UdpConn::Listen(ex, net::Addr{"udp", "127.0.0.1", 0});
    relay->back = *net::socket::UdpConn::Listen(ex, net::Addr{"udp", "127.0.0.1", 0});
    relay->server = net::Addr{"udp", "127.0.0.1", port};
    // Any 13 datagrams in a row lose one or two of this count. A group has 10 data and 3 parity
    // shards, so that stays within what parity can restore.
    relay->drop = 9;
    asio::co_spawn(ex, LossyRelay::Pump(relay, true), asio::detached);
    asio::co_spawn(ex, LossyRelay::Pump(relay, false), asio::detached);
    const auto bg = context::Context::Background();
    const DialFunc dial = DialLoopback(relay->front->LocalAddr().port);
    auto s = co_await (*client)->OpenStream(bg, dial);
    EXPECT_TRUE(s);
    if (s) {
      (void)(*s)->SetDeadline(net::Clock::now() + std::chrono::seconds(40));
      auto back = co_await sstest::RoundTrip(**s, payload);
      EXPECT_TRUE(back == payload) << back.size();
    }
    (*client)->CloseSessions();
    // Longer than the peer's reporting period of 1 second, so a row written after the transfer is
    // in the file before it is read.
    co_await zentra::testing::Sleep(std::chrono::milliseconds(1500));
    (void)relay->front->Close();
    (void)relay->back->Close();
  });
  // Our decoder rebuilt lost packets of the peer's, and the peer rebuilt ours
  // without a shard it could not use.
  EXPECT_GT(FecRecoveredTotal(), before);
  const auto lines = zentra::testing::Shell("cat " + dir.path + "/snmp.csv");
  const auto header_end = lines.find('\n');
  ASSERT_NE(header_end, std::string::npos) << lines;
  // Keeps empty fields, so that values stay in line with their column names. The `<=` also yields
  // the field after a trailing comma: "a," gives "a" and "".
  auto split = [](const std::string& line) {
    std::vector<std::string> f;
    std::size_t at = 0;
    while (at <= line.size()) {
      auto comma = line.find(',', at);
      if (comma == std::string::npos) comma = line.size();
      f.push_back(line.substr(at, comma - at));
      at = comma + 1;
    }
    return f;
  };
  const auto names = split(lines.substr(0, header_end));
  // Cuts at the last newline, which drops a row still being written; what follows the newline
  // before that is the last complete row.
  std::string last = lines.substr(0, lines.find_last_of('\n'));
  last = last.substr(last.find_last_of('\n') + 1);
  const auto values = split(last);
  // Looks columns up by name, so their order does not matter. A missing name is reported and gives
  // -1, which also fails both checks below.
  auto field = [&](const std::string& name) -> long {
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
      if (names[i] == name) return std::stol(values[i]);
    ADD_FAILURE() << name << " missing in " << lines;
    return -1;
  };
  EXPECT_GT(field("FECRecovered"), 0);
  // No decoding errors on the peer's side, so the parity we send is laid out the way it expects.
  EXPECT_EQ(field("FECErrs"), 0);
}

}  // namespace
}  // namespace zentra::transport::kcptun
