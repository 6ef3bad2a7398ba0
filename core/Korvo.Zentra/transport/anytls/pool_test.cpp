// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/anytls/pool.h"

#include <gtest/gtest.h>

#include "common/net/deadline/pipe.h"
#include "common/net/owned_conn.h"
#include "common/net/read_full.h"
#include "common/net/socket/loopback.h"
#include "testing/bytes.h"
#include "testing/io_loop.h"
#include "transport/anytls/client.h"
#include "transport/socks5/socks5.h"

namespace zentra::transport::anytls {
namespace {

using zentra::testing::B;
using zentra::testing::Sleep;
using zentra::testing::Text;
namespace socket = common::net::socket;
using std::chrono::seconds;

// Covers the cut-off of the pool's intervals from both sides: unset and 5 s become 30 s, 6 s and
// 90 s pass through. The dial function may be null because no stream is opened.
TEST(AnyTLSPool, IdleSettings) {
  struct Case {
    std::chrono::steady_clock::duration given, want;
  };
  const Case cases[] = {{{}, seconds(30)}, {seconds(5), seconds(30)}, {seconds(6), seconds(6)}, {seconds(90), seconds(90)}};
  for (const auto& c : cases) {
    PoolOptions o;
    o.check_interval = c.given;
    o.idle_timeout = c.given;
    auto p = Pool::New(nullptr, std::make_shared<padding::Slot>(), o);
    EXPECT_EQ(p->CheckInterval(), c.want);
    EXPECT_EQ(p->IdleTimeout(), c.want);
  }
}

// The preamble is the 32-byte hash, a two-byte big-endian padding length and that many zero bytes:
// 32 + 2 + 30 = 64 under the default scheme.
TEST(AnyTLSPool, PreambleUnderTheScheme) {
  std::array<std::uint8_t, 32> hash;
  for (int i = 0; i < 32; ++i) hash[i] = static_cast<std::uint8_t>(i + 1);
  auto p = Preamble(hash, *padding::DefaultFactory());
  ASSERT_EQ(p.size(), 64u);
  EXPECT_EQ(static_cast<int>(p[0]), 1);
  EXPECT_EQ(static_cast<int>(p[31]), 32);
  EXPECT_EQ(static_cast<int>(p[32]), 0);
  EXPECT_EQ(static_cast<int>(p[33]), 30);
  for (std::size_t i = 34; i < 64; ++i) EXPECT_EQ(static_cast<int>(p[i]), 0);
  // Packet 0 of this scheme starts with `c`, not with a size range, which gives no padding: the
  // hash and a zero length remain, 32 + 2 = 34 bytes.
  auto bare = Preamble(hash, *padding::PaddingFactory::New("stop=2\n0=c,30-30"));
  ASSERT_EQ(bare.size(), 34u);
  EXPECT_EQ(static_cast<int>(bare[32]) << 8 | static_cast<int>(bare[33]), 0);
}

// An in-memory AnyTLS server: every dial makes a pipe whose far end a server
// session serves. Streams echo; streams opened while `silent` is set get no
// acknowledgement.
struct Rig {
  asio::any_io_executor ex;
  int dials = 0;
  bool silent = false;
  std::vector<session::SessionPtr> servers;
  std::shared_ptr<Pool> pool;

  // Serves one stream: the destination that Rig::Open sends comes first and is taken off, then
  // what follows is echoed until a read or write fails.
  static Task<void> ServeStream(Rig* rig, std::unique_ptr<session::StreamConn> s) {
    auto target = co_await socks5::ReadAddr(*s);
    if (!target) co_return;
    // Read when the stream arrives, so a test can flip `silent` between two streams of one
    // session.
    if (!rig->silent) (void)co_await s->Get().HandshakeSuccess();
    std::vector<std::byte> buf(4096);
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) break;
      if (!co_await s->Write(std::span(buf).first(*n))) break;
    }
  }
  static Task<void> RunServer(session::SessionPtr s) { co_await s->Run(); }

  Task<Result<net::ConnPtr>> Dial() {
    ++dials;
    // Both ends on the dialing context, where the client session will live.
    auto here = co_await asio::this_coro::executor;
    auto [near, far] = common::net::deadline::Pipe(here);
    auto srv = session::Session::NewServerSession(
        here, std::move(far), [this](std::unique_ptr<session::StreamConn> s) { return ServeStream(this, std::move(s)); },
        std::make_shared<padding::Slot>());
    servers.push_back(srv);
    asio::co_spawn(here, RunServer(srv), asio::detached);
    co_return std::move(near);
  }

  // No sweep executor is set, so no sweep runs during a test; the cleanup test calls
  // IdleCleanupExpTime itself.
  Rig(asio::any_io_executor e, int min_idle = 0, session::Timing timing = {}) : ex(std::move(e)) {
    PoolOptions o;
    o.min_idle_session = min_idle;
    o.timing = timing;
    pool = Pool::New([this](const context::Context&) { return Dial(); }, std::make_shared<padding::Slot>(), o);
  }
  ~Rig() {
    (void)pool->Close();
    // Each server session closes on its own context.
    for (auto& s : servers) asio::post(s->Executor(), [s] { (void)s->Close(); });
  }

  Task<Result<net::ConnPtr>> Open() {
    // A SOCKS address: type 1 (IPv4), the loopback address in four bytes, then port 80 as 0, 80.
    // Both locals live in this coroutine's frame, which matters because CreateStream takes one by
    // span and the other by reference.
    const std::vector<std::byte> dest{std::byte{1}, std::byte{127}, std::byte{0}, std::byte{0}, std::byte{1},
                                      std::byte{0}, std::byte{80}};
    const auto bg = context::Context::Background();
    co_return co_await pool->CreateStream(bg, dest);
  }
};

// `text` is a view and must stay valid until the coroutine ends. ReadFull waits for as many bytes
// as were sent, so an echo split over several frames still compares whole.
Task<bool> RoundTrip(net::Conn& c, std::string_view text) {
  if (!co_await c.Write(B(text))) co_return false;
  std::vector<std::byte> back(text.size());
  if (!co_await common::net::ReadFull(c, back)) co_return false;
  co_return Text(back) == text;
}

TEST(AnyTLSPool, NewestIdleSessionFirst) {
  socket::RunTask([&](auto ex) -> Task<void> {
    Rig rig(ex);
    auto a = co_await rig.Open();
    auto b = co_await rig.Open();
    EXPECT_TRUE(co_await RoundTrip(**a, "one"));
    EXPECT_TRUE(co_await RoundTrip(**b, "two"));
    EXPECT_EQ(rig.dials, 2);
    (void)(*a)->Close();
    (void)(*b)->Close();
    EXPECT_EQ(rig.pool->IdleSeqs(), (std::vector<std::uint64_t>{2, 1}));
    // Takes session 2, the front of the list, without a dial; session 1 stays idle.
    auto c = co_await rig.Open();
    EXPECT_TRUE(co_await RoundTrip(**c, "three"));
    EXPECT_EQ(rig.pool->IdleSeqs(), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(rig.dials, 2);
    (void)(*c)->Close();
  });
}

TEST(AnyTLSPool, IdleCleanupCases) {
  struct Case {
    int min_idle;
    int expiry_shift_s;  // expiry relative to now
    std::vector<std::uint64_t> idle_after;
  };
  const Case cases[] = {
      {1, 3600, {3}},      // all stale: the newest stays
      {0, 3600, {}},       // all stale, none kept
      {0, -3600, {3, 2, 1}},  // none stale
      {5, 3600, {3, 2, 1}},   // the minimum covers them all
  };
  for (const auto& c : cases) {
    socket::RunTask([&](auto ex) -> Task<void> {
      Rig rig(ex, c.min_idle);
      std::vector<net::ConnPtr> open;
      // Three streams held open together force three sessions; if each were closed before the next
      // open, one session would serve them all.
      for (int i = 0; i < 3; ++i) {
        auto s = co_await rig.Open();
        EXPECT_TRUE(co_await RoundTrip(**s, "x"));
        open.push_back(std::move(*s));
      }
      for (auto& s : open) (void)s->Close();
      // The shift sets staleness without waiting: an expiry an hour ahead makes each session
      // stale, one an hour back makes none.
      rig.pool->IdleCleanupExpTime(std::chrono::steady_clock::now() + seconds(c.expiry_shift_s));
      // Sessions close through a task posted to their context; the pause lets it run, and the die
      // hooks then take them out of Sessions().
      co_await Sleep(std::chrono::milliseconds(20));
      EXPECT_EQ(rig.pool->IdleSeqs(), c.idle_after) << c.min_idle << " " << c.expiry_shift_s;
      EXPECT_EQ(rig.pool->Sessions(), c.idle_after.size());
    });
  }
}

TEST(AnyTLSPool, ClosedPoolRefusesAndEndsItsStreams) {
  socket::RunTask([&](auto ex) -> Task<void> {
    Rig rig(ex);
    auto s = co_await rig.Open();
    EXPECT_TRUE(co_await RoundTrip(**s, "x"));
    EXPECT_TRUE(rig.pool->Close());
    auto late = co_await rig.Open();
    EXPECT_EQ(late ? "" : late.error().Text(), "io: read/write on closed pipe");
    co_await Sleep(std::chrono::milliseconds(10));
    std::byte buf[1];
    // The pool's Close reached the stream through its session, and CloseLocally stores the network
    // error instead of the closed-pipe one.
    auto r = co_await (*s)->Read(buf);
    EXPECT_EQ(r ? "" : r.error().Text(), "use of closed network connection");
    EXPECT_EQ(rig.pool->Sessions(), 0u);
  });
}

TEST(AnyTLSPool, SilentServerOnASecondStreamClosesTheSession) {
  socket::RunTask([&](auto ex) -> Task<void> {
    session::Timing t;
    t.open_watchdog = std::chrono::milliseconds(50);
    Rig rig(ex, 0, t);
    auto first = co_await rig.Open();
    EXPECT_TRUE(co_await RoundTrip(**first, "x"));  // the server's settings have come back
    (void)(*first)->Close();
    rig.silent = true;
    // Opening succeeds although no acknowledgement comes: OpenStream does not wait for one but
    // leaves a watchdog, which closes the session 50 ms later.
    auto second = co_await rig.Open();  // stream 2 of session 1
    EXPECT_TRUE(second);
    co_await Sleep(std::chrono::milliseconds(200));
    std::byte buf[1];
    auto r = co_await (*second)->Read(buf);
    EXPECT_EQ(r ? "" : r.error().Text(), "use of closed network connection");
    EXPECT_EQ(rig.pool->Sessions(), 0u);
    rig.silent = false;
    // Session 1 is gone, so this is dial 2. As the first stream of its session it gets no
    // watchdog.
    auto third = co_await rig.Open();
    EXPECT_TRUE(co_await RoundTrip(**third, "y"));
    EXPECT_EQ(rig.dials, 2);
    (void)(*third)->Close();
  });
}

TEST(AnyTLSPool, FailedDialIsNamed) {
  socket::RunTask([&](auto) -> Task<void> {
    auto pool = Pool::New(
        [](const context::Context&) -> Task<Result<net::ConnPtr>> { co_return Fail(Error("connection refused")); },
        std::make_shared<padding::Slot>(), {});
    const auto bg = context::Context::Background();
    auto r = co_await pool->CreateStream(bg, {});
    EXPECT_EQ(r ? "" : r.error().Text(), "failed to create session: connection refused");
    (void)pool->Close();
  });
}

// A caller on another context gets the newest idle session even so: its
// stream crosses, with reads and writes under way at once on both sides of
// the bridge, and the session goes back to the pool on its own context.
TEST(AnyTLSPool, StreamsCrossToOtherContexts) {
  zentra::testing::IoLoop home, other;
  auto rig = std::make_shared<Rig>(home.io.get_executor());
  auto open = [](std::shared_ptr<Rig> rig) -> Task<Result<net::ConnPtr>> { co_return co_await rig->Open(); };
  auto close = [](net::ConnPtr c) -> Task<void> {
    (void)c->Close();
    co_await Sleep(std::chrono::milliseconds(20));
  };
  // The first open runs on `home`, and Rig::Dial binds both session ends to the context it runs
  // on, so session 1 lives there.
  auto first = home.Run(open(rig));
  ASSERT_TRUE(first);
  home.Run(close(std::move(*first)));
  EXPECT_EQ(rig->pool->IdleSeqs(), (std::vector<std::uint64_t>{1}));
  auto away = other.Run(open(rig));
  ASSERT_TRUE(away);
  EXPECT_EQ(rig->dials, 1);
  EXPECT_TRUE(rig->pool->IdleSeqs().empty());
  auto use = [](net::Conn& c, int round) -> Task<bool> {
    bool ok = co_await RoundTrip(c, "away " + std::to_string(round));
    // Static, as the detached writer keeps a view of it. 100,000 bytes are more than one frame of
    // 65,535 can hold, so the write is split.
    static const std::string big(100000, 'z');
    auto writer = [](net::Conn& c) -> Task<void> { (void)co_await c.Write(B(big)); };
    auto ex = co_await asio::this_coro::executor;
    // The write runs beside the read: with nobody reading, the echo stalls, the server stops
    // reading, and a write of this size could stall in turn.
    asio::co_spawn(ex, writer(c), asio::detached);
    std::vector<std::byte> back(big.size());
    ok = ok && co_await common::net::ReadFull(c, back) && Text(back) == big;
    co_return ok;
  };
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(other.Run(use(**away, i), std::chrono::seconds(20)));
  other.Run(close(std::move(*away)));
  // The close was asked for on `other`, but the session returns to the pool on `home`, which must
  // run for a moment before the list is checked.
  home.Run(Sleep(std::chrono::milliseconds(20)));
  EXPECT_EQ(rig->pool->IdleSeqs(), (std::vector<std::uint64_t>{1}));
  auto again = home.Run(open(rig));
  ASSERT_TRUE(again);
  EXPECT_TRUE(home.Run(RoundTrip(**again, "home")));
  EXPECT_EQ(rig->dials, 1);
  home.Run(close(std::move(*again)));
  // The last reference moves in and is dropped on `home`, so the Rig destructor runs on the
  // context of its sessions, while that loop is still there to take the closes it posts.
  home.Run([](std::shared_ptr<Rig> rig) -> Task<void> {
    co_await Sleep(std::chrono::milliseconds(20));
    rig.reset();
  }(std::move(rig)));
}

}  // namespace
}  // namespace zentra::transport::anytls

