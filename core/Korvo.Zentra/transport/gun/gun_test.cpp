// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/gun/gun.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "component/ca/ca.h"
#include "component/tls/conn.h"
#include "testing/peer.h"
#include "testing/shell.h"
#include "testing/bytes.h"
#include "testing/io_loop.h"
#include "testing/read.h"

#include <atomic>
#include <thread>

namespace zentra::transport::gun {
namespace {

using namespace asio::experimental::awaitable_operators;
using net::socket::RunTask;
using net::socket::TcpConn;
using net::socket::TcpListener;
namespace tls = component::tls;

// The tests run gun calls over loopback TCP against the gun server handler, hand-written HTTP/2
// handlers and the nghttp program, and compare what comes back as text. A typical one starts
// `Server` with a handler, points a transport at its port through `DialTo`, opens calls and stops
// everything at the end. Within one executor, plain flags and counters are shared by reference
// without locks; where several loops or a thread take part, state is touched on its owner's loop
// or passed through an atomic. Several waits are raced against a ten-second timer, so a missing
// answer is reported instead of hanging the test.
std::string S(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
using ::zentra::testing::B;
using ::zentra::testing::ReadUpTo;

TEST(Gun, MessageHeads) {
  struct Case {
    std::uint64_t n;
    // Built with an explicit size, because a head begins with zero bytes that would end a C string
    // at once.
    std::string head;
  };
  // The four-byte big-endian length counts the key, the varint and the payload. For 300 the varint
  // takes two bytes (300 = 2 * 128 + 44, so ac 02), and the length is 1 + 2 + 300 = 303, or 0x12f.
  // An empty payload still has a key and a zero varint, which gives length 2.
  const Case cases[] = {
      {5, std::string("\x00\x00\x00\x00\x07\x0a\x05", 7)},
      {300, std::string("\x00\x00\x00\x01\x2f\x0a\xac\x02", 8)},
      {0, std::string("\x00\x00\x00\x00\x02\x0a\x00", 7)},
  };
  for (const auto& c : cases) {
    std::byte out[kFrontHeadroom];
    const auto n = MessageHead(std::span<std::byte, kFrontHeadroom>(out), c.n);
    EXPECT_EQ(S(std::span(out, n)), c.head) << c.n;
  }
}

// An HTTP/2 server on loopback whose sessions use `handler`; counts the TCP
// connections it accepted.
struct Server {
  explicit Server(const asio::any_io_executor& ex, http2::Session::Handler h,
                  std::optional<tls::Config> tls_config = std::nullopt)
      : l(*TcpListener::Listen(ex, net::Addr{"tcp", "127.0.0.1", 0})), handler(std::move(h)), tls(tls_config) {
    // The accept loop keeps a raw `this`, so a Server must stay at its address while it accepts.
    asio::co_spawn(ex, Accept(this), asio::detached);
  }
  // Takes clients one at a time: a TLS handshake is awaited inside the loop and holds up the next
  // accept. The loop ends when an accept fails, which is how Stop ends it.
  static Task<void> Accept(Server* self) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto c = co_await self->l.Accept();
      if (!c) co_return;
      ++self->accepted;
      net::ConnPtr conn = std::move(*c);
      if (self->tls) {
        auto t = tls::Server(std::move(conn), *self->tls);
        // A failed handshake drops this connection alone, and `accepted` has already counted it.
        if (!co_await t->Handshake()) continue;
        if (t->State().negotiated_protocol != "h2") {
          // An HTTP/1.1-only server: keep the line open for the client to judge.
          self->kept.push_back(std::move(t));
          continue;
        }
        conn = std::move(t);
      }
      auto s = http2::Session::Server(ex, std::move(conn), self->handler);
      // Kept so that Stop can end the session; one that could not be made is passed over and
      // accepting goes on.
      if (s) self->sessions.push_back(*s);
    }
  }
  // Walks the lists that the accept loop fills, without a lock, so it has to run on that loop's
  // executor.
  void Stop() {
    l.Close();
    for (auto& s : sessions) s->Close();
    for (auto& k : kept) (void)k->Close();
  }
  // The listener asks for port 0, which lets the system pick a free port; the chosen one is read
  // back here.
  std::uint16_t Port() const { return l.LocalAddr().port; }
  TcpListener l;
  http2::Session::Handler handler;
  std::optional<tls::Config> tls;
  int accepted = 0;
  std::vector<std::shared_ptr<http2::Session>> sessions;
  std::vector<net::ConnPtr> kept;
};

// The address the transport asks for is ignored, so a test can use an invented host such as
// "gun.test" purely as the authority of its calls.
DialFn DialTo(std::uint16_t port) {
  return [port](const context::Context&, std::string, std::string) -> Task<Result<net::ConnPtr>> {
    const net::Addr at{"tcp", "127.0.0.1", port};
    auto c = co_await TcpConn::Dial(at);
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(std::move(*c));
  };
}

// Echoes every gun call; records the paths of the calls it served.
ConnHandler Echo(std::vector<std::string>* seen = nullptr) {
  return [seen](net::ConnPtr c) -> Task<void> {
    if (seen) seen->push_back("call");
    std::vector<std::byte> buf(65536);
    // Every chunk read goes back as a write, and so a message, of its own. The echo may therefore
    // be cut differently from what was sent, and tests can compare the bytes but not the message
    // bounds.
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      if (!co_await c->Write(std::span(buf).first(*n))) break;
    }
  };
}

TEST(Gun, CallsShareOneConnectionAndEcho) {
  RunTask([&](auto ex) -> Task<void> {
    Server server(ex, NewServerHandler("my.svc", Echo()));
    auto transport = NewHTTP2Client(DialTo(server.Port()), nullptr, "");
    const Config cfg{.ServiceName = "my.svc", .Host = "gun.test"};
    auto a = co_await StreamGunWithTransport(transport, cfg);
    // The first call opens in a task of its own and may still be dialling here, so the second one
    // either joins that dial or finds its session in the pool. Both must end up on one connection.
    auto b = co_await StreamGunWithTransport(transport, cfg);
    co_await a->Write(B("hello"));
    co_await b->Write(B(std::string(300000, 'b')));
    // Small reads split a message; the next read starts on the next one.
    EXPECT_EQ(co_await ReadUpTo(*a, 5, 2), "hello");
    // Echo reads at most 65536 bytes at a time, so this reply arrives as at least five messages
    // that the reads have to join without a gap.
    EXPECT_EQ(co_await ReadUpTo(*b, 300000), std::string(300000, 'b'));
    EXPECT_EQ(server.accepted, 1);
    EXPECT_EQ(transport->Pooled(), 1u);
    // Closing the transport ends the calls.
    transport->Close();
    std::byte one[1];
    auto r = co_await a->Read(one);
    EXPECT_FALSE(r);
    (void)a->Close();
    (void)b->Close();
    server.Stop();
  });
}

// Calls made on other contexts, one after another, ride the connection the
// first one dialled: the server accepts one connection, and every call
// echoes from its own context.
TEST(Gun, CallsFromOtherContextsShareTheConnection) {
  zentra::testing::IoLoop server_loop, a, b;
  // The Server is built, inspected and stopped inside its own loop, because its counter and lists
  // have no lock.
  auto server = server_loop.Run([](asio::any_io_executor ex) -> Task<std::shared_ptr<Server>> {
    co_return std::make_shared<Server>(ex, NewServerHandler("my.svc", Echo()));
  }(server_loop.io.get_executor()));
  auto transport = NewHTTP2Client(DialTo(server->Port()), nullptr, "");
  const Config cfg{.ServiceName = "my.svc", .Host = "gun.test"};
  // Opens, uses and closes one call wholly on the loop that runs it. Failures come back as text,
  // so the comparison shows which step failed and why.
  auto call = [&](std::string text) -> Task<std::string> {
    auto c = co_await StreamGunWithTransport(transport, cfg);
    auto w = co_await c->Write(B(text));
    if (!w) co_return "write: " + w.error().Text();
    std::vector<std::byte> buf(100);
    auto r = co_await c->Read(buf);
    if (!r) co_return "read: " + r.error().Text();
    auto back = S(std::span(buf).first(*r));
    (void)c->Close();
    co_return back;
  };
  for (int i = 0; i < 3; ++i) {
    // In the first round this call dials. The second call from `a` then finds a connection on its
    // own executor, while the one from `b` has to cross over to it; later rounds repeat this with
    // the pool already filled.
    EXPECT_EQ(a.Run(call("from a " + std::to_string(i))), "from a " + std::to_string(i));
    EXPECT_EQ(a.Run(call("again a " + std::to_string(i))), "again a " + std::to_string(i));
    EXPECT_EQ(b.Run(call("from b " + std::to_string(i))), "from b " + std::to_string(i));
  }
  EXPECT_EQ(transport->Pooled(), 1u);
  server_loop.Run([](std::shared_ptr<Server> s) -> Task<void> {
    EXPECT_EQ(s->accepted, 1);
    s->Stop();
    co_return;
  }(server));
  transport->Close();
}

TEST(Gun, ServerHandlerRoutesOnlyGunCalls) {
  struct Case {
    std::string method, path, type;
    int status;
  };
  // One valid call, then one deviation at a time in method, path and type.
  // "application/grpc+proto" passes because only the beginning of the type is compared, while
  // "/GunService/Tun2" fails because the path must match in full.
  const Case cases[] = {
      {"POST", "/GunService/Tun", "application/grpc+proto", 200},
      {"GET", "/GunService/Tun", "application/grpc", 418},
      {"POST", "/GunService/Tun2", "application/grpc", 418},
      {"POST", "/GunService/Tun", "text/plain", 418},
  };
  RunTask([&](auto ex) -> Task<void> {
    int fallbacks = 0;
    auto fallback = [&fallbacks](http2::StreamPtr st) -> Task<void> {
      ++fallbacks;
      (void)st->Respond(418, {});
      st->CloseWrite();
      co_return;
    };
    Server server(ex, NewServerHandler("GunService", Echo(), fallback));
    const net::Addr at{"tcp", "127.0.0.1", server.Port()};
    auto c = co_await TcpConn::Dial(at);
    auto session = *http2::Session::Client(ex, std::move(*c));
    for (const auto& k : cases) {
      const http2::Headers req{
          {":method", k.method}, {":scheme", "https"}, {":authority", "h"}, {":path", k.path}, {"content-type", k.type}};
      auto st = co_await session->Request(req);
      EXPECT_TRUE(st) << k.path;
      if (!st) continue;
      EXPECT_EQ((*st)->Status(), k.status) << k.method << " " << k.path << " " << k.type;
      if (k.status == 200) {
        EXPECT_EQ(http2::Get((*st)->PeerHeaders(), "content-type"), "application/grpc");
        // "hello" in one message, and its echo.
        const std::string msg("\x00\x00\x00\x00\x07\x0a\x05hello", 12);
        co_await (*st)->Write(B(msg));
        std::byte back[12];
        std::size_t got = 0;
        // A stream read may return part of the message, so the pieces are gathered until 12 bytes
        // are there or the stream ends.
        while (got < 12) {
          auto n = co_await (*st)->Read(std::span(back).subspan(got));
          if (!n) break;
          got += *n;
        }
        EXPECT_EQ(S(std::span(back, got)), msg);
      }
      (*st)->Reset();
    }
    EXPECT_EQ(fallbacks, 3);
    session->Close();
    server.Stop();
  });
}

// Each block leads the connection set-up to a different outcome. A call is returned before its
// dial is over, so a failed dial shows up as the error of the first read and not where the call is
// made.
TEST(Gun, DialChecks) {
  const Config gun_test{.Host = "gun.test"};
  auto pem = component::ca::NewRandomTLSKeyPair("p256");
  tls::Config server_tls;
  server_tls.certificates = {*tls::X509KeyPair(pem->certificate_pem, pem->private_key_pem)};
  auto client_tls = std::make_shared<tls::Config>();
  // The certificate is freshly generated and nothing vouches for it, so the client cannot verify
  // it.
  client_tls->insecure_skip_verify = true;
  // Over TLS that agrees on h2 the call works.
  RunTask([&](auto ex) -> Task<void> {
    auto h2 = server_tls;
    h2.next_protos = {"h2"};
    Server server(ex, NewServerHandler("GunService", Echo()), h2);
    // `client_tls` names no protocols, so the offer of h2 that the server agrees to has to come
    // from the transport.
    auto transport = NewHTTP2Client(DialTo(server.Port()), client_tls, "");
    auto c = co_await StreamGunWithTransport(transport, gun_test);
    co_await c->Write(B("tls"));
    EXPECT_EQ(co_await ReadUpTo(*c, 3), "tls");
    (void)c->Close();
    transport->Close();
    server.Stop();
  });
  // A server that settles on http/1.1 fails the dial.
  RunTask([&](auto ex) -> Task<void> {
    auto h1 = server_tls;
    h1.next_protos = {"http/1.1"};
    Server server(ex, NewServerHandler("GunService", Echo()), h1);
    auto only_h1 = std::make_shared<tls::Config>(*client_tls);
    // With a protocol that both sides share the TLS handshake itself succeeds, and the failure
    // comes from the transport's check of the result.
    only_h1->next_protos = {"http/1.1"};
    auto transport = NewHTTP2Client(DialTo(server.Port()), only_h1, "");
    auto c = co_await StreamGunWithTransport(transport, gun_test);
    std::byte b[4];
    auto r = co_await c->Read(b);
    // The error may be read only when there is one; an unexpected success gives an empty string,
    // which fails the comparison.
    EXPECT_EQ(r ? "" : r.error().Text(), "http2: unexpected ALPN protocol http/1.1, want h2");
    (void)c->Close();
    server.Stop();
  });
  // REALITY without a browser hello fails and closes the raw connection.
  RunTask([&](auto ex) -> Task<void> {
    class NoReality final : public stream_tls::RealityClient {
     public:
      Task<Result<net::ConnPtr>> Handshake(const context::Context&, net::ConnPtr c, const tls::Config&,
                                           const tls::ClientHelloID&) const override {
        // Reports success, so the expected error can only come from a check outside this
        // handshake.
        co_return c;
      }
    };
    auto l = *TcpListener::Listen(ex, net::Addr{"tcp", "127.0.0.1", 0});
    auto transport = NewHTTP2Client(DialTo(l.LocalAddr().port), client_tls, "none", nullptr,
                                    std::make_shared<NoReality>());
    // The test accepts the raw connection itself instead of using `Server`, so that it can see
    // below what becomes of the server's end.
    auto [c, accepted] = co_await (StreamGunWithTransport(transport, gun_test) && l.Accept());
    std::byte b[4];
    auto r = co_await c->Read(b);
    EXPECT_EQ(r ? "" : r.error().Text(), stream_tls::ErrRealityNeedsFingerprint.Text());
    auto closed = co_await (*accepted)->Read(b);
    EXPECT_FALSE(closed);  // the raw connection was closed
    (void)c->Close();
    l.Close();
  });
}

// The first read of an unstarted connection normally runs the start. After Close it has to fail
// with the closed error instead, and both that text and `ran` would give away a start that ran all
// the same.
TEST(Gun, CloseBeforeTheStartKeepsItFromRunning) {
  RunTask([&](auto ex) -> Task<void> {
    bool ran = false;
    Conn c(ex, [&ran]() -> Task<Result<Started>> {
      ran = true;
      co_return Fail(Error("should not run"));
    });
    (void)c.Close();
    std::byte b[1];
    auto r = co_await c.Read(b);
    EXPECT_EQ(r ? "" : r.error().Text(), "use of closed network connection");
    EXPECT_FALSE(ran);
  });
}

// A server that answers a call only once its first message came (as gRPC
// servers do that send their headers with the first reply), and one that
// never answers: the client's messages go out before any answer, and closing
// a call that has none ends its stream on the server too.
TEST(Gun, MessagesGoOutBeforeTheAnswerAndCloseEndsAnUnansweredCall) {
  RunTask([&](auto ex) -> Task<void> {
    bool silent_got = false, silent_closed = false;
    auto handler = [&](http2::StreamPtr st) -> Task<void> {
      std::byte buf[64];
      // The handler answers only after this read. A client that held its message back until the
      // response headers came would leave both sides waiting for each other.
      auto n = co_await st->Read(buf);
      if (!n) co_return;
      if (http2::Get(st->PeerHeaders(), ":path") == "/silent/Tun") {
        // Never answers; the stream closes once the client resets it (an
        // END_STREAM alone would leave it half open for ever).
        silent_got = true;
        asio::steady_timer step(ex);
        // At most 1000 steps of 10 ms, so the handler gives up after about ten seconds when no
        // reset comes.
        for (int i = 0; i < 1000 && !st->Closed(); ++i) {
          step.expires_after(std::chrono::milliseconds(10));
          co_await step.async_wait(asio::use_awaitable);
        }
        silent_closed = st->Closed();
        co_return;
      }
      (void)st->Respond(200, {{"content-type", "application/grpc"}});
      (void)co_await st->Write(std::span(buf, *n));
      // The request bytes were sent back with their framing untouched, so they already form a
      // valid message; what remains is to end the response.
      st->CloseWrite();
    };
    Server server(ex, handler);
    auto transport = NewHTTP2Client(DialTo(server.Port()), nullptr, "");
    const Config late_cfg{.ServiceName = "late", .Host = "gun.test"};
    const Config silent_cfg{.ServiceName = "silent", .Host = "gun.test"};
    auto late = co_await StreamGunWithTransport(transport, late_cfg);
    auto exchange = [&]() -> Task<std::string> {
      if (!co_await late->Write(B("first"))) co_return "<write failed>";
      co_return co_await ReadUpTo(*late, 5);
    };
    asio::steady_timer bound(ex, std::chrono::seconds(10));
    // Whichever side finishes first cancels the other. Index 0 means the exchange won, so a stuck
    // call becomes a readable failure after ten seconds.
    auto echoed = co_await (exchange() || bound.async_wait(asio::use_awaitable));
    EXPECT_EQ(echoed.index() == 0 ? std::get<0>(echoed) : "<no answer within 10 s>", "first");

    auto silent = co_await StreamGunWithTransport(transport, silent_cfg);
    auto ask = [&]() -> Task<bool> { co_return static_cast<bool>(co_await silent->Write(B("anyone?"))); };
    asio::steady_timer bound2(ex, std::chrono::seconds(10));
    auto asked = co_await (ask() || bound2.async_wait(asio::use_awaitable));
    EXPECT_TRUE(asked.index() == 0 && std::get<0>(asked)) << "a write before any answer did not go out within 10 s";
    (void)silent->Close();
    asio::steady_timer step(ex);
    // The reset has to travel to the server, and its handler looks for it only every 10 ms, so the
    // flag is polled for up to ten seconds.
    for (int i = 0; i < 1000 && !silent_closed; ++i) {
      step.expires_after(std::chrono::milliseconds(10));
      co_await step.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(silent_got) << "the unanswered call's message did not reach the server";
    EXPECT_TRUE(silent_closed) << "the unanswered call's stream stayed open on the server for 10 s";
    (void)late->Close();
    transport->Close();
    server.Stop();
  });
}

// A half-closed call ends its request body and still reads the reply: a
// server that answers only once the request has ended gets its answer out.
TEST(Gun, CloseWriteEndsTheRequestAndTheReplyStillComes) {
  RunTask([&](auto ex) -> Task<void> {
    auto counter = [](net::ConnPtr c) -> Task<void> {
      std::size_t n = 0;
      std::byte buf[1024];
      // The loop ends when a read fails, which is how the end of the request appears here. No
      // reply is written before that, so the client depends on its half-close to get one.
      for (auto r = co_await c->Read(buf); r; r = co_await c->Read(buf)) n += *r;
      (void)co_await c->Write(B("got " + std::to_string(n)));
    };
    Server server(ex, NewServerHandler("svc", counter));
    auto transport = NewHTTP2Client(DialTo(server.Port()), nullptr, "");
    const Config cfg{.ServiceName = "svc", .Host = "gun.test"};
    auto call = co_await StreamGunWithTransport(transport, cfg);
    co_await call->Write(B(std::string(5000, 'x')));
    // The call comes back as a plain net::Conn, so half-closing is looked up as a capability, the
    // way any holder of such a pointer has to find it.
    auto* half = net::FindCapability<net::HalfCloser>(call.get());
    if (half == nullptr) {
      // A fatal gtest assertion would use a plain return, which a coroutine does not allow; hence
      // the recorded failure and the co_return.
      ADD_FAILURE() << "a call cannot be half-closed";
      co_return;
    }
    EXPECT_TRUE(half->CloseWrite());
    // Our side has ended, so this write must fail. Had its four bytes gone out and been counted,
    // the reply would say 5004.
    EXPECT_FALSE(co_await call->Write(B("late")));
    asio::steady_timer bound(ex, std::chrono::seconds(10));
    auto reply = co_await (ReadUpTo(*call, 8) || bound.async_wait(asio::use_awaitable));
    EXPECT_EQ(reply.index() == 0 ? std::get<0>(reply) : "<no reply within 10 s>", "got 5000");
    (void)call->Close();
    transport->Close();
    server.Stop();
  });
}

// A served connection with an idle time-out stays while a call is open,
// however long, and ends once it has had none for the time-out.
TEST(Gun, AnIdleServedConnectionEndsOnlyWithoutOpenCalls) {
  RunTask([&](auto ex) -> Task<void> {
    auto l = *TcpListener::Listen(ex, net::Addr{"tcp", "127.0.0.1", 0});
    bool ended = false;
    net::deadline::Notifier done;
    constexpr auto kIdle = std::chrono::milliseconds(100);
    // Serve returns only when the connection has ended, so it runs in a task of its own and its
    // return is the event that the test watches for.
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          auto c = co_await l.Accept();
          if (!c) co_return;
          const std::optional<std::chrono::steady_clock::duration> idle = kIdle;
          // Named first: no brace-built temporaries inside a co_await (g++ 12).
          auto handler = NewServerHandler("svc", Echo());
          std::optional<H2cUpgrade> none;
          net::ConnPtr conn = std::move(*c);
          co_await Serve(std::move(conn), std::move(handler), idle, std::move(none));
          // Set before the notify, because the waiter tests the flag again when it wakes.
          ended = true;
          done.NotifyAll();
        },
        asio::detached);
    auto transport = NewHTTP2Client(DialTo(l.LocalAddr().port), nullptr, "");
    const Config cfg{.ServiceName = "svc", .Host = "gun.test"};
    auto call = co_await StreamGunWithTransport(transport, cfg);
    co_await call->Write(B("one"));
    EXPECT_EQ(co_await ReadUpTo(*call, 3), "one");
    // Several time-outs long with the call open: the connection stays.
    asio::steady_timer pause(ex, kIdle * 5);
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_FALSE(ended);
    // The flag alone could miss a connection that is up but no longer usable, so the same call has
    // to carry another exchange.
    co_await call->Write(B("two"));
    EXPECT_EQ(co_await ReadUpTo(*call, 3), "two");
    (void)call->Close();
    asio::steady_timer bound(ex, std::chrono::seconds(10));
    net::deadline::Parker parker(ex, {&done});
    // The flag is tested before parking, so a connection that has already ended is not waited for.
    auto waited = co_await ([&]() -> Task<void> {
      while (!ended) co_await parker.Park();
    }() || bound.async_wait(asio::use_awaitable));
    EXPECT_EQ(waited.index(), 0u) << "the idle connection did not end within 10 s";
    transport->Close();
    l.Close();
  });
}

// The nghttp client of nghttp2 as the peer of our server handler.
TEST(Gun, NghttpCallsOurServer) {
  const auto nghttp = zentra::testing::FindProgram("nghttp");
  ASSERT_FALSE(nghttp.empty()) << "nghttp is missing: install nghttp2-client (scripts/install-deps.sh lists it)";
  zentra::testing::TempDir dir;
  const auto body = dir.Write("call.bin", std::string("\x00\x00\x00\x00\x07\x0a\x05hello", 12));
  std::uint16_t port = 0;
  std::string out;
  std::thread client;
  // Written by the client thread and polled by the server's loop, hence atomic.
  std::atomic<bool> done = false;
  RunTask([&](auto ex) -> Task<void> {
    Server server(ex, NewServerHandler("GunService", [](net::ConnPtr c) -> Task<void> {
                    std::byte buf[64];
                    auto n = co_await c->Read(buf);
                    if (n) co_await c->Write(std::span(buf).first(*n));
                  }));
    port = server.Port();
    // nghttp blocks; it runs beside the server's loop, bounded by its own
    // time-out, and the loop waits for it without blocking.
    client = std::thread([&] {
      // With -d nghttp posts the file as the request body, and -v prints the headers and frames
      // that the checks below search for; 2>&1 keeps its error messages for the failure text.
      out = zentra::testing::RunShell("timeout 10 " + nghttp + " -n -t 5 -d " + body +
                                      " -H 'content-type: application/grpc' -v http://127.0.0.1:" +
                                      std::to_string(port) + "/GunService/Tun 2>&1")
                .output;
      done = true;
    });
    asio::steady_timer t(ex);
    // 240 waits of 50 ms make twelve seconds, more than the ten allowed to the command, so the
    // server keeps running for as long as the client may need it.
    for (int i = 0; i < 240 && !done; ++i) {
      t.expires_after(std::chrono::milliseconds(50));
      co_await t.async_wait(kAwait);
    }
    server.Stop();
  });
  // `out` is written by the thread, so it may be read only after the join, even when the loop
  // above ran out of turns.
  client.join();
  EXPECT_NE(out.find(":status: 200"), std::string::npos) << out;
  EXPECT_NE(out.find("content-type: application/grpc"), std::string::npos) << out;
  // The DATA frame that came back carries the 12 bytes of the message.
  EXPECT_NE(out.find("recv DATA frame <length=12"), std::string::npos) << out;
}

}  // namespace
}  // namespace zentra::transport::gun

namespace zentra::transport::gun {
namespace {

TEST(Gun, MalformedLengthsAndOneConnectionCalls) {
  // Both prefixes agree with the bytes that follow, so only the varint is wrong. The first message
  // is 12 bytes, a key and an 11-byte varint, while 64 bits need at most 10. The second is 2
  // bytes, and the top bit of 0x80 promises a further byte that the message does not have.
  const std::string cases[] = {
      std::string("\x00\x00\x00\x00\x0c\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 17),  // 11-byte varint
      std::string("\x00\x00\x00\x00\x02\x0a\x80", 7),                                          // cut varint
  };
  for (const auto& raw : cases) {
    RunTask([&](auto ex) -> Task<void> {
      auto pair = co_await net::socket::LoopbackPair();
      auto server = *http2::Session::Server(ex, std::move(pair->second), [raw](http2::StreamPtr st) -> Task<void> {
        (void)st->Respond(200, {{"content-type", "application/grpc"}});
        co_await st->Write(B(raw));
        st->CloseWrite();
      });
      auto client = *http2::Session::Client(ex, std::move(pair->first));
      const http2::Headers req{{":method", "POST"}, {":scheme", "https"}, {":authority", "h"},
                               {":path", "/GunService/Tun"}, {"content-type", "application/grpc"}};
      // A Conn made by hand with its own start takes the transport out of the picture. The read
      // below runs this start, which sends the request, and then meets the malformed head, so a
      // parsing error surfaces there.
      Conn c(ex, [client, req]() -> Task<Result<Started>> {
        auto st = co_await client->Request(req);
        if (!st) co_return Fail(st.error());
        co_return Started{std::move(*st), {}, {}};
      });
      std::byte b[16];
      auto r = co_await c.Read(b);
      EXPECT_EQ(r ? "" : r.error().Text(), "invalid length");
      (void)c.Close();
      client->Close();
      server->Close();
    });
  }
  // One call over a given connection; closing it closes that connection.
  RunTask([&](auto ex) -> Task<void> {
    auto pair = co_await net::socket::LoopbackPair();
    auto server = *http2::Session::Server(ex, std::move(pair->second), NewServerHandler("GunService", Echo()));
    // No ServiceName is given, so the call uses the default "GunService", the service this server
    // was made for.
    const Config cfg{.Host = "one.test"};
    auto c = co_await StreamGunWithConn(std::move(pair->first), nullptr, cfg);
    auto w = co_await c->Write(B("over one"));
    // The text after << is evaluated only on failure, so `w.error()` is not touched when the write
    // worked.
    EXPECT_TRUE(w) << w.error().Text();
    EXPECT_EQ(co_await ReadUpTo(*c, 8), "over one");
    (void)c->Close();
    // Nothing else in this block closes the session, so the wait can end only if closing the call
    // also closed the connection under it.
    co_await server->Wait();
    EXPECT_TRUE(server->Ended());
  });
}

}  // namespace
}  // namespace zentra::transport::gun
