/*
 * Drives the QUIC transport over loopback UDP against a Go helper process, against a second
 * Transport in the same process, and once against a plain UDP socket. Helpers build dial options,
 * bind sockets and echo payloads; the tests run coroutines on an IoLoop and check what the two
 * ends report. Results cross from detached coroutines to the test body through shared_ptr counters
 * and vectors, so neither side depends on the other's scope. A server has to listen before the
 * dial, and a stream has to carry bytes before the other end can accept it. Inside coroutines a
 * failure is recorded with ADD_FAILURE and co_return, because gtest's ASSERT macros expand to a
 * plain return, which a coroutine may not contain.
 */
#include "transport/quic/quic.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <time.h>

#include "common/net/socket/udp_conn.h"
#include "component/ca/ca.h"
#include "testing/child.h"
#include "testing/quic_peer.h"
#include "testing/bytes.h"
#include "testing/io_loop.h"
#include "testing/peer.h"
#include "testing/read.h"
#include "testing/shell.h"

namespace zentra::transport::quic {
namespace {

namespace net = common::net;
using testing::GoPeer;
using net::socket::UdpConn;
using ::zentra::testing::ReadToEnd;
using namespace std::chrono_literals;

// The same n and seed give the same bytes on each run, so a failing transfer can be repeated. The
// cast keeps the low 8 bits of each 32-bit draw; n = 0 gives an empty string.
std::string RandomBytesForTest(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Payloads are compared by digest, so a mismatch in a 4 MiB echo prints 64 characters instead of
// the data.
std::string Sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    // High half first: 0xa7 gives hex[10] = 'a', then hex[7] = '7'.
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The peer's own certificate is the single root in the pool, so verification passes without the
// system's roots. Tests take these options as a working base and change the one field they are
// about.
DialOptions ClientOptions(const GoPeer& peer, std::uint16_t port, const std::string& alpn = "quarn-test") {
  DialOptions o;
  o.remote = {"udp", "127.0.0.1", port};
  o.tls.server_name = "localhost";
  o.tls.next_protos = {alpn};
  auto pool = std::make_shared<component::tls::CertPool>();
  pool->AppendCertsFromPEM(peer.CertPem());
  o.tls.root_cas = pool;
  o.config.enable_datagrams = true;
  o.config.max_incoming_streams = 1000;
  return o;
}

// Port 0 lets the kernel pick a free port, so tests do not collide and two sockets open at once
// have different ports. The migration test relies on the latter.
net::PacketConnPtr Loopback(const asio::any_io_executor& ex) {
  auto s = UdpConn::Listen(ex, {"udp", "127.0.0.1", 0});
  return std::move(*s);
}

// Writes `data`, sends FIN and reads everything back.
Task<Result<std::string>> Echo(Connection& c, std::string data) {
  auto s = co_await c.OpenStream();
  // A failure to open the stream and a failure to read it both come back as the Result's error, so
  // callers need not tell them apart.
  if (!s) co_return Fail(s.error());
  auto stream = std::move(*s);
  // Writing runs beside the reading: the echo of a large payload starts before the payload is
  // fully sent, and with nobody reading it flow control could stop both directions. The lambda
  // captures nothing and takes the data by value, so the bytes live in the writer's own frame.
  auto writer = [](Stream& st, std::string d) -> Task<void> {
    (void)co_await st.Write(std::as_bytes(std::span(d)));
    (void)st.CloseWrite();
  };
  asio::co_spawn(co_await asio::this_coro::executor, writer(*stream, std::move(data)), asio::detached);
  co_return co_await ReadToEnd(*stream);
}

// Runs `n` echoes at once; how many came back whole.
Task<int> EchoMany(ConnectionPtr c, int n, std::size_t size) {
  auto ex = co_await asio::this_coro::executor;
  // Both counters are shared with the detached tasks: `left` tells when the last one ended, `ok`
  // how many of them succeeded.
  auto ok = std::make_shared<int>(0);
  auto left = std::make_shared<int>(n);
  // Used as a signal, not a clock: it would not expire by itself, and the last echo to finish
  // cancels it. So n must be at least 1, as with 0 no task would end the wait.
  asio::steady_timer done(ex, asio::steady_timer::time_point::max());
  for (int i = 0; i < n; ++i) {
    // The raw timer pointer holds because this coroutine's frame, which owns the timer, stays
    // suspended until the last task cancels it.
    auto one = [](ConnectionPtr c, std::string d, std::shared_ptr<int> ok, std::shared_ptr<int> left,
                  asio::steady_timer* done) -> Task<void> {
      auto back = co_await Echo(*c, d);
      // A failed or damaged echo is not counted but still lowers `left` below, so the wait ends
      // and the caller sees a number short of n.
      if (back && Sha256Hex(*back) == Sha256Hex(d)) ++*ok;
      if (--*left == 0) done->cancel();
    };
    // Seeds run from 100 to 100 + n - 1, so the streams carry different bytes and data delivered
    // to the wrong stream shows up as a digest mismatch.
    asio::co_spawn(ex, one(c, RandomBytesForTest(size, 100 + i), ok, left, &done), asio::detached);
  }
  (void)co_await done.async_wait(kAwait);
  co_return *ok;
}

// Gives ~0 both for a read that succeeded and for an error without a stream code, so a comparison
// with an expected small code fails in either case.
std::uint64_t StreamCodeOf(const Result<std::string>& r) {
  if (r) return ~0ull;
  const auto* code = r.error().As<StreamCode>();
  return code ? code->code : ~0ull;
}

TEST(QuicTransport, OurClientAgainstTheGoServer) {
  GoPeer peer({"-role", "echo"});
  ASSERT_NE(peer.Port(), 0);
  testing::IoLoop loop;
  // One cache serves the three connections of this test: the earlier ones leave the session that
  // the last one resumes for its early data.
  auto cache = std::make_shared<SessionCache>();
  auto opts = ClientOptions(peer, peer.Port());
  opts.config.session_cache = cache;
  // Carries the datagram limit out of the coroutine, to be compared with the peer's output once
  // Run has returned.
  std::size_t limit_seen = 0;
  loop.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto c = co_await DialSingle(Loopback(ex), opts);
    if (!(c)) {
      ADD_FAILURE() << "c: " << c.error().Text();
      co_return;
    }
    auto conn = *c;
    EXPECT_EQ(conn->NegotiatedProtocol(), "quarn-test");
    // The cache is still empty and `early` is not set, so this has to be a full handshake.
    EXPECT_FALSE(conn->Used0RTT());

    // One large stream and a hundred at once, byte-exact both ways.
    const std::string big = RandomBytesForTest(4 << 20, 1);
    // 4 << 20 is 4194304 bytes, far more than a single packet holds, so the echo exercises
    // splitting, ordering and flow control on one stream.
    auto back = co_await Echo(*conn, big);
    if (!(back)) {
      ADD_FAILURE() << "back: " << back.error().Text();
      co_return;
    }
    EXPECT_EQ(Sha256Hex(*back), Sha256Hex(big));
    // 100 streams of 32 << 10 = 32768 bytes, 3276800 bytes each way, all started before the first
    // is awaited.
    EXPECT_EQ(co_await EchoMany(conn, 100, 32 << 10), 100);

    // A reset with code 7 comes back as a reset with code 8.
    auto s = co_await conn->OpenStream();
    if (!(s)) {
      ADD_FAILURE() << "TRUE: " << "s";
      co_return;
    }
    (void)co_await (*s)->Write(std::as_bytes(std::span("x", 1)));
    (*s)->CancelWrite(7);
    // The peer's reset surfaces as the error of the read. A clean end of the stream would give ~0
    // here and fail the comparison.
    EXPECT_EQ(StreamCodeOf(co_await ReadToEnd(**s)), 8u);

    // Datagrams: one comes back; one past the limit fails naming it.
    const std::size_t limit = conn->MaxDatagramSize();
    limit_seen = limit;
    EXPECT_GT(limit, 1000u);
    EXPECT_LT(limit, 1452u);
    // One byte over the limit. The refusal comes back from the call itself, with nothing awaited,
    // and the error holds the limit, so a caller can cut its data down and try again.
    std::string too_big(limit + 1, 'd');
    auto sent = conn->SendDatagram(std::as_bytes(std::span(too_big)));
    if ((sent)) {
      ADD_FAILURE() << "FALSE: " << "sent";
      co_return;
    }
    EXPECT_TRUE(sent.error().Is(ErrDatagramTooLarge));
    // Checked before the dereference below: As gives a null pointer when the error holds no
    // DatagramLimit.
    if ((sent.error().As<DatagramLimit>()) == (nullptr)) {
      ADD_FAILURE() << "NE: " << "sent.error().As<DatagramLimit>(), nullptr";
      co_return;
    }
    EXPECT_EQ(sent.error().As<DatagramLimit>()->limit, limit);
    // The peer's own packets are smaller than ours: a datagram at our limit
    // reaches it whole, a smaller one comes back.
    std::string at_limit(limit, 'l');
    // Its arrival is proved by the peer's DGRAM line, which is compared after Run, and not by an
    // echo.
    EXPECT_TRUE(conn->SendDatagram(std::as_bytes(std::span(at_limit))));
    std::string fits(900, 'f');
    // Starts as an error, so value_or("") differs from `fits` and the loop below runs at least
    // once.
    Result<std::string> got = Fail(Error("none"));
    // Datagrams may be lost, and QUIC does not resend them, so the small one is sent up to 20
    // times with a 200 ms wait for each receive.
    for (int i = 0; i < 20 && got.value_or("") != fits; ++i) {
      EXPECT_TRUE(conn->SendDatagram(std::as_bytes(std::span(fits))));
      got = co_await conn->ReceiveDatagram(net::Clock::now() + 200ms);
      // Should the echo of the datagram at the limit come first, it is dropped and the next one is
      // read in the same round.
      if (got.value_or("") == at_limit) got = co_await conn->ReceiveDatagram(net::Clock::now() + 200ms);
    }
    EXPECT_EQ(got.value_or(""), fits);

    // 0x42 is 66 in decimal, the form in which the peer's CLOSED line shows it.
    conn->CloseWithError(0x42, "bye");
  }());
  // The number printed by the peer has to equal the size sent at the limit, which shows that the
  // datagram was neither cut nor dropped.
  EXPECT_EQ(peer.LineWith("DGRAM"), "DGRAM " + std::to_string(limit_seen));
  // From the peer's side the close came from the other end, hence remote=true.
  EXPECT_EQ(peer.LineWith("CLOSED"), "CLOSED app code=66 remote=true reason=\"bye\"");

  // The peer closes with its own code and reason.
  loop.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto c = co_await DialSingle(Loopback(ex), opts);
    if (!(c)) {
      ADD_FAILURE() << "c: " << c.error().Text();
      co_return;
    }
    auto s = co_await (*c)->OpenStream();
    if (!(s)) {
      ADD_FAILURE() << "TRUE: " << "s";
      co_return;
    }
    (void)co_await (*s)->Write(std::as_bytes(std::span(std::string_view("CLOSE 5 done\n"))));
    // Done ends when the connection does and gives the error it ended with; CloseOf takes the
    // code, reason and side out of that error. The text sent above, "CLOSE 5 done", asks the peer
    // for code 5 and reason "done".
    auto why = co_await (*c)->Done();
    auto info = CloseOf(why);
    if (!(info)) {
      ADD_FAILURE() << "info: " << why.Text();
      co_return;
    }
    EXPECT_TRUE(why.Is(ErrApplicationClosed));
    EXPECT_EQ(info->code, 5u);
    EXPECT_EQ(info->reason, "done");
    EXPECT_TRUE(info->remote);
    // After the close a new stream has to fail, not wait for credit that cannot come.
    auto later = co_await (*c)->OpenStream();
    EXPECT_FALSE(later);
  }());

  // Resumed: the first stream goes in 0-RTT and the peer takes it.
  opts.early = true;
  loop.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto c = co_await DialSingle(Loopback(ex), opts);
    if (!(c)) {
      ADD_FAILURE() << "c: " << c.error().Text();
      co_return;
    }
    // With `early` set the dial returns before the handshake is complete. This is checked before
    // anything else is awaited, since a later look could find it done, and the echo below would
    // then prove nothing about early data.
    EXPECT_FALSE((*c)->HandshakeDone());
    auto back = co_await Echo(**c, "early");
    if (!(back)) {
      ADD_FAILURE() << "back: " << back.error().Text();
      co_return;
    }
    EXPECT_EQ(*back, "early");
    // Whether the server took the early data is settled by the handshake, so Used0RTT is read
    // after waiting for it.
    EXPECT_TRUE(co_await (*c)->HandshakeComplete());
    EXPECT_TRUE((*c)->Used0RTT());
    (*c)->CloseWithError(0, "");
  }());
  EXPECT_NE(peer.LineWith("CONN").find("used0rtt=true"), std::string::npos);
}

TEST(QuicTransport, RejectedEarlyDataIsReported) {
  // The cache, port and options are declared outside the block because they have to outlive the
  // first server: the second dial needs the session it issued and the port it used.
  auto cache = std::make_shared<SessionCache>();
  std::uint16_t port = 0;
  DialOptions opts;
  {
    GoPeer first({"-role", "echo"});
    ASSERT_NE(first.Port(), 0);
    port = first.Port();
    opts = ClientOptions(first, port);
    opts.config.session_cache = cache;
    testing::IoLoop loop;
    loop.Run([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto c = co_await DialSingle(Loopback(ex), opts);
      if (!(c)) {
        ADD_FAILURE() << "c: " << c.error().Text();
        co_return;
      }
      auto back = co_await Echo(**c, "one");
      EXPECT_TRUE(back);
      // TLS 1.3 sends tickets after the handshake. Closing right after the echo could leave the
      // cache empty, and the second dial would then have no early data to be rejected.
      co_await asio::steady_timer(ex, 100ms).async_wait(kAwait);  // the ticket arrives
      (*c)->CloseWithError(0, "");
    }());
  }
  // A new server on the same port cannot read the old ticket.
  GoPeer second({"-role", "echo", "-listen", "127.0.0.1:" + std::to_string(port)});
  // If the second server were on another port, the dial below, which still goes to the first one's
  // address, would not reach it.
  ASSERT_EQ(second.Port(), port);
  // The roots are rebuilt from the second process's certificate, so the full handshake that
  // follows the rejection can pass verification. The session cache in `opts` is left as it was.
  auto pool = std::make_shared<component::tls::CertPool>();
  pool->AppendCertsFromPEM(second.CertPem());
  opts.tls.root_cas = pool;
  opts.early = true;
  testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto c = co_await DialSingle(Loopback(ex), opts);
    if (!(c)) {
      ADD_FAILURE() << "c: " << c.error().Text();
      co_return;
    }
    auto back = co_await Echo(**c, "early");
    // An echo here would mean that the rejected data had been sent again without the caller
    // knowing. The stream has to fail, so that the caller decides whether repeating it is
    // acceptable.
    if ((back)) {
      ADD_FAILURE() << "FALSE: " << "back";
      co_return;
    }
    EXPECT_TRUE(back.error().Is(Err0RTTRejected)) << back.error().Text();
    // The connection itself goes on in 1-RTT.
    EXPECT_TRUE(co_await (*c)->HandshakeComplete());
    // A stream opened after the handshake works on the same connection: the rejection ends the
    // early stream, not the connection.
    auto again = co_await Echo(**c, "late");
    if (!(again)) {
      ADD_FAILURE() << "again: " << again.error().Text();
      co_return;
    }
    EXPECT_EQ(*again, "late");
  }());
}

TEST(QuicTransport, TwoClientConnectionsShareOneLocalPort) {
  GoPeer peer({"-role", "echo"});
  ASSERT_NE(peer.Port(), 0);
  testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // The transport takes the one socket and both dials go through it, so incoming packets have to
    // be sorted to the right connection by something other than the local port. DialSingle would
    // need a socket for each connection.
    auto t = Transport::New(ex, Loopback(ex), false);
    auto a = co_await t->Dial(ClientOptions(peer, peer.Port()));
    auto b = co_await t->Dial(ClientOptions(peer, peer.Port()));
    if (!(a && b)) {
      ADD_FAILURE() << "TRUE: " << "a && b";
      co_return;
    }
    EXPECT_EQ(t->Connections(), 2u);
    auto ea = co_await Echo(**a, "first");
    // The two echoes carry different texts, so an answer given to the wrong connection would be
    // noticed.
    auto eb = co_await Echo(**b, "second");
    EXPECT_EQ(ea.value_or(""), "first");
    EXPECT_EQ(eb.value_or(""), "second");
    t->Close();
  }());
  auto one = peer.LineWith("CONN"), two = peer.LineWith("CONN");
  auto port_of = [](const std::string& l) { return l.substr(l.find(':'), l.find(' ', l.find(':')) - l.find(':')); };
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(port_of(one), port_of(two));
}

// A close tells whether its CONNECTION_CLOSE went out: on a live socket it
// does; on one closed under the connection the close fails, and the
// connection is closed all the same.
TEST(QuicTransport, ACloseReportsAConnectionCloseThatCouldNotBeSent) {
  GoPeer peer({"-role", "echo"});
  ASSERT_NE(peer.Port(), 0);
  testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const bool break_socket : {false, true}) {
      SCOPED_TRACE(break_socket ? "socket closed first" : "live socket");
      auto pc = Loopback(ex);
      // Taken before the move, because `pc` is null afterwards. From then on the connection's side
      // owns the socket, and the pointer is used only while `c` is still held.
      net::PacketConn* socket = pc.get();
      auto c = co_await DialSingle(std::move(pc), ClientOptions(peer, peer.Port()));
      if (!c) {
        ADD_FAILURE() << c.error().Text();
        co_return;
      }
      // Shows that the connection worked, so a close that fails below can be put down to the
      // closed socket.
      EXPECT_EQ((co_await Echo(**c, "before")).value_or(""), "before");
      if (break_socket) (void)socket->Close();
      auto closed = (*c)->CloseWithError(7, "bye");
      // The two must be opposites: with break_socket false the close succeeds, with true it
      // returns an error.
      EXPECT_EQ(static_cast<bool>(closed), !break_socket) << (closed ? "" : closed.error().Text());
      if (!closed) {
        EXPECT_EQ(closed.error().Text(), "quic: sending CONNECTION_CLOSE failed");
      }
      // Expected in both rounds: the failed send changes the returned result, not the connection's
      // state.
      EXPECT_TRUE((*c)->CloseError().has_value());
    }
  }());
}

// Our server: echoes streams and datagrams; a reset comes back with code + 1.
Task<void> ServeEcho(ConnectionPtr c, std::shared_ptr<std::vector<Error>> closed) {
  auto ex = co_await asio::this_coro::executor;
  // Datagrams get a coroutine of their own, so waiting for one does not hold up the accepting of
  // streams. It ends when receiving fails, and its ConnectionPtr keeps the connection alive until
  // then.
  auto dgrams = [](ConnectionPtr c) -> Task<void> {
    for (;;) {
      auto d = co_await c->ReceiveDatagram();
      if (!d) co_return;
      (void)c->SendDatagram(std::as_bytes(std::span(*d)));
    }
  };
  asio::co_spawn(ex, dgrams(c), asio::detached);
  for (;;) {
    auto s = co_await c->AcceptStream();
    if (!s) {
      // The error that ends the accept loop is the reason the connection ended. It is kept so that
      // a test can read the peer's close code and reason from it.
      closed->push_back(s.error());
      co_return;
    }
    // One coroutine per stream, so a stream that is slow or waiting for its end does not block the
    // others when a hundred are open at once.
    auto one = [](StreamPtr s) -> Task<void> {
      std::array<std::byte, 65536> buf;
      for (;;) {
        auto n = co_await s->Read(buf);
        if (!n) {
          // The end of the peer's data is answered with our own end; a reset is answered with a
          // reset, so code 7 goes back as 8. Other errors get no answer.
          if (n.error().Is(net::ErrEof)) {
            (void)s->CloseWrite();
          } else if (const auto* code = n.error().As<StreamCode>()) {
            s->CancelWrite(code->code + 1);
          }
          // Stay until the peer had everything.
          while (s->Unacked() > 0) co_await asio::steady_timer(co_await asio::this_coro::executor, 5ms).async_wait(kAwait);
          co_return;
        }
        // Sends back just the n bytes of this read, not the whole buffer. A failed write ends the
        // echo of this stream alone.
        if (!co_await s->Write(std::span(buf.data(), *n))) co_return;
      }
    };
    asio::co_spawn(ex, one(std::move(*s)), asio::detached);
  }
}

// Each call makes a new random key pair, so no client can hold its certificate beforehand. Clients
// dialling a server set up this way therefore turn verification off.
ServerTLSPtr TestServerTLS(std::vector<std::string> alpn) {
  auto pem = component::ca::NewRandomTLSKeyPair("p256");
  auto tls = NewServerTLS(pem->certificate_pem, pem->private_key_pem, std::move(alpn), "", "", nullptr);
  return *tls;
}

// Our server answers the Go client with its packets gathered into one send
// (segmentation offload) and, with the switch off, one send per packet.
TEST(QuicTransport, GoClientAgainstOurServer) {
  for (const bool gso : {true, false}) {
    SCOPED_TRACE(gso ? "gso" : "no gso");
    // The switch is set before the transport is made, so it is in place from the first packet of
    // this round.
    if (gso)
      ::unsetenv("NGTCP2_DISABLE_GSO");
    else
      ::setenv("NGTCP2_DISABLE_GSO", "true", 1);
    testing::IoLoop loop;
    TransportPtr server;
    auto closed = std::make_shared<std::vector<Error>>();
    // This first Run leaves the accept loop going and hands back the port the kernel chose.
    // `server` and `closed` live outside it because the later steps still need them.
    const std::uint16_t port = loop.Run([&]() -> Task<std::uint16_t> {
      auto ex = co_await asio::this_coro::executor;
      server = Transport::New(ex, Loopback(ex), false);
      Config cfg;
      cfg.enable_datagrams = true;
      cfg.max_incoming_streams = 1000;
      EXPECT_TRUE(server->Listen(TestServerTLS({"quarn-test"}), cfg));
      auto accept = [](TransportPtr t, std::shared_ptr<std::vector<Error>> closed) -> Task<void> {
        for (;;) {
          auto c = co_await t->Accept();
          if (!c) co_return;
          asio::co_spawn(co_await asio::this_coro::executor, ServeEcho(*c, closed), asio::detached);
        }
      };
      asio::co_spawn(ex, accept(server, closed), asio::detached);
      co_return server->LocalAddr().port;
    }());
    // The client is a process of its own, and reading its lines blocks this thread, so the loop
    // has to go on serving between the two Run calls.
    testing::Child client({QUICPEER_PATH, "-role", "echoclient", "-insecure", "-connect",
                           "127.0.0.1:" + std::to_string(port)});
    std::vector<std::string> lines;
    // An empty line ends the collecting, whether the client finished or nothing more came in time.
    // In the second case the comparison below shows how far it got.
    for (std::string l = client.Line(30000); !l.empty(); l = client.Line(30000)) lines.push_back(l);
    // The order counts too. "USED0RTT true" means that the client came back with a resumed
    // connection, so our server also has to issue tickets and accept early data.
    EXPECT_EQ(lines, (std::vector<std::string>{"OK stream", "OK streams", "OK reset", "OK datagram", "USED0RTT true",
                                                "DONE"}));
    // The close runs on the loop, where the transport's other work runs, and not from the test's
    // thread.
    loop.Run([&]() -> Task<void> {
      server->Close();
      co_return;
    }());
    // The first connection's close reached our side with its code and reason.
    ASSERT_FALSE(closed->empty());
    // The resumed connection may add an entry of its own, so the first entry is the one looked at.
    auto info = CloseOf(closed->front());
    ASSERT_TRUE(info) << closed->front().Text();
    EXPECT_EQ(info->code, 0x42u);
    EXPECT_EQ(info->reason, "bye");
    EXPECT_TRUE(info->remote);
  }
  ::unsetenv("NGTCP2_DISABLE_GSO");
}

TEST(QuicTransport, AMovedConnectionKeepsItsStreams) {
  testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = Transport::New(ex, Loopback(ex), false);
    Config cfg;
    // Migration is left enabled in both configurations, since the server's settings matter as well
    // as the client's.
    cfg.disable_active_migration = false;
    EXPECT_TRUE(server->Listen(TestServerTLS({"quarn-test"}), cfg));
    DialOptions o;
    o.remote = server->LocalAddr();
    o.tls.insecure_skip_verify = true;
    o.tls.next_protos = {"quarn-test"};
    o.config.disable_active_migration = false;
    auto client = Transport::New(ex, Loopback(ex), false);
    auto c = co_await client->Dial(o);
    if (!(c)) {
      ADD_FAILURE() << "c: " << c.error().Text();
      co_return;
    }
    auto accepted = co_await server->Accept();
    if (!(accepted)) {
      ADD_FAILURE() << "TRUE: " << "accepted";
      co_return;
    }
    auto s = co_await (*c)->OpenStream();
    if (!(s)) {
      ADD_FAILURE() << "TRUE: " << "s";
      co_return;
    }
    (void)co_await (*s)->Write(std::as_bytes(std::span(std::string_view("before"))));
    // A QUIC stream becomes known to the other end with its first frame, so "before" has to be
    // written ahead of this accept.
    auto peer = co_await (*accepted)->AcceptStream();
    if (!(peer)) {
      ADD_FAILURE() << "TRUE: " << "peer";
      co_return;
    }
    std::array<std::byte, 64> buf;
    auto n = co_await (*peer)->Read(buf);
    EXPECT_TRUE(n);
    // A round trip: the handshake is confirmed before the move.
    (void)co_await (*peer)->Write(std::as_bytes(std::span(std::string_view("ack"))));
    n = co_await (*s)->Read(buf);
    EXPECT_TRUE(n);
    // A copy, taken while the client is still on its first socket, to compare with after the move.
    const auto before = (*accepted)->RemoteAddr();

    // The new socket is bound to a port of its own, so the server will see the same connection
    // arrive from another address. The open stream `s` is kept and used on both sides of the move.
    auto moved = (*c)->MigrateTo(Loopback(ex));
    if (!(moved)) {
      ADD_FAILURE() << "moved: " << moved.error().Text();
      co_return;
    }
    (void)co_await (*s)->Write(std::as_bytes(std::span(std::string_view("after"))));
    n = co_await (*peer)->Read(buf);
    if (!(n)) {
      ADD_FAILURE() << "n: " << n.error().Text();
      co_return;
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), "after");
    (void)co_await (*peer)->Write(std::as_bytes(std::span(std::string_view("back"))));
    // Getting "back" proves the other direction: the server now sends to the new address, and the
    // client reads from the new socket.
    n = co_await (*s)->Read(buf);
    if (!(n)) {
      ADD_FAILURE() << "n: " << n.error().Text();
      co_return;
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), "back");
    // The server has to have left the old port and taken the client's current one; the first check
    // alone would also pass for a wrong third port.
    EXPECT_NE((*accepted)->RemoteAddr().port, before.port);
    EXPECT_EQ((*accepted)->RemoteAddr().port, (*c)->LocalAddr().port);
    client->Close();
    server->Close();
  }());
}

TEST(QuicTransport, TLSFailuresAndServerChecks) {
  GoPeer peer({"-role", "echo"});
  ASSERT_NE(peer.Port(), 0);
  testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Untrusted roots fail with the verifier's error.
    auto o = ClientOptions(peer, peer.Port());
    // An empty pool trusts nobody, so the certificate that the other tests accept has to be
    // refused.
    o.tls.root_cas = std::make_shared<component::tls::CertPool>();
    auto c = co_await DialSingle(Loopback(ex), o);
    if ((c)) {
      ADD_FAILURE() << "FALSE: " << "c";
      co_return;
    }
    EXPECT_NE(c.error().Text().find("tls: failed to verify certificate: x509"), std::string::npos) << c.error().Text();
    // A pin that does not match fails through the engine's own check.
    o = ClientOptions(peer, peer.Port());
    // The options are built anew, so the roots are good again and the callback is the one thing
    // that can fail the dial. Its text has to come through to the caller's error.
    o.tls.verify_peer_certificate = [](const component::tls::RawCerts&) -> Result<void> {
      return Fail(Error("pin mismatch"));
    };
    c = co_await DialSingle(Loopback(ex), o);
    if ((c)) {
      ADD_FAILURE() << "FALSE: " << "c";
      co_return;
    }
    EXPECT_NE(c.error().Text().find("pin mismatch"), std::string::npos) << c.error().Text();
    // ECH cannot be had here: the dial says so instead of going without.
    o = ClientOptions(peer, peer.Port());
    // A silent fallback would send the server name in the clear while the caller believes it is
    // hidden.
    o.ech = true;
    c = co_await DialSingle(Loopback(ex), o);
    EXPECT_TRUE(!c && c.error().Is(ErrECHUnsupported));
    // A wrong ALPN is refused by the server.
    c = co_await DialSingle(Loopback(ex), ClientOptions(peer, peer.Port(), "other"));
    // Trust and name are in order here, so the protocol list is what differs from a dial that
    // works.
    EXPECT_FALSE(c);
  }());
}

}  // namespace
}  // namespace zentra::transport::quic

namespace zentra::transport::quic {
namespace {

// A dial of `server` (our own, with a certificate of its own) that takes
// whatever certificate it shows.
DialOptions UncheckedDialTo(const Transport& server) {
  // The address is read from the server at the time of the call, so the server has to be bound
  // already.
  DialOptions o;
  o.remote = server.LocalAddr();
  o.tls.insecure_skip_verify = true;
  o.tls.next_protos = {"quarn-test"};
  return o;
}

// The stream hook takes streams by their first bytes, before the accept
// queue sees them; the bytes stay unread for the taker.
TEST(QuicTransport, TheStreamHookTakesStreamsByTheirFirstBytes) {
  testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = Transport::New(ex, Loopback(ex), false);
    EXPECT_TRUE(server->Listen(TestServerTLS({"quarn-test"}), Config{}));
    std::vector<StreamPtr> taken;
    // The hook decides by its return value: with false the stream is left in place and goes on to
    // the accept queue, with true the hook must have moved it out.
    server->SetStreamHook([&taken](std::span<const std::byte> first, StreamPtr& s) {
      // rfind with position 0 tries the start alone, so it is a prefix test: "HOOK hello" gives 0
      // and is taken, "plain" gives npos and is passed on.
      if (std::string_view(reinterpret_cast<const char*>(first.data()), first.size()).rfind("HOOK", 0) != 0)
        return false;
      taken.push_back(std::move(s));
      return true;
    });
    DialOptions o;
    o.remote = server->LocalAddr();
    o.tls.insecure_skip_verify = true;
    o.tls.next_protos = {"quarn-test"};
    auto client = Transport::New(ex, Loopback(ex), false);
    auto c = co_await client->Dial(o);
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      co_return;
    }
    auto accepted = co_await server->Accept();
    auto a = co_await (*c)->OpenStream();
    auto b = co_await (*c)->OpenStream();
    EXPECT_TRUE(a && b);
    (void)co_await (*a)->Write(std::as_bytes(std::span(std::string_view("HOOK hello"))));
    (void)co_await (*b)->Write(std::as_bytes(std::span(std::string_view("plain"))));
    (void)(*a)->CloseWrite();
    // The HOOK stream was opened and written first, so without the hook it would be in the queue
    // as well. The deadline turns a stream that was taken by mistake into a failure instead of a
    // hang.
    auto plain = co_await (*accepted)->AcceptStream(net::Clock::now() + 5s);
    if (!plain) {
      ADD_FAILURE() << plain.error().Text();
      co_return;
    }
    std::array<std::byte, 64> buf;
    auto n = co_await (*plain)->Read(buf);
    // A failed read counts as 0 bytes and so compares as an empty string, which does not match.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), n.value_or(0)), "plain");
    EXPECT_EQ(taken.size(), 1u);
    if (!taken.empty()) {
      // The whole text is expected, including the bytes the hook has looked at. The client's
      // CloseWrite above gives this read its end.
      auto all = co_await ReadToEnd(*taken[0]);
      EXPECT_EQ(all.value_or(""), "HOOK hello");
    }
    // The streams are let go while both transports are still open.
    taken.clear();
    client->Close();
    server->Close();
  }());
}

// A client without SNI: our server sees no name in the hello, yet the
// client still checks the certificate against its server name, so a name
// the certificate lacks fails. The frame size the client allows reaches the
// server as its transport parameter.
TEST(QuicTransport, NoServerNameSentButStillChecked) {
  zentra::testing::TempDir dir;
  // A self-signed certificate whose one alternative name is localhost: it can serve as its own
  // root, passes for "localhost" and fails for "other.test". A non-zero status stops the test
  // before empty files are read.
  ASSERT_EQ(zentra::testing::RunShell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                      "-days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                                      dir.path + "/k.pem -out " + dir.path + "/c.pem 2>/dev/null")
                .status,
            0);
  const std::string cert = zentra::testing::Shell("cat " + dir.path + "/c.pem");
  const std::string key = zentra::testing::Shell("cat " + dir.path + "/k.pem");
  testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = Transport::New(ex, Loopback(ex), false);
    Config sc;
    sc.enable_datagrams = true;
    EXPECT_TRUE(server->Listen(*NewServerTLS(cert, key, {"quarn-test"}, "", "", nullptr), sc));
    auto client = Transport::New(ex, Loopback(ex), false);
    // The name is set whether or not SNI is sent, because the client's own check of the
    // certificate needs it in both cases.
    auto dial = [&](std::string name, bool disable_sni) {
      DialOptions o;
      o.remote = server->LocalAddr();
      o.tls.server_name = std::move(name);
      o.tls.next_protos = {"quarn-test"};
      auto pool = std::make_shared<component::tls::CertPool>();
      pool->AppendCertsFromPEM(cert);
      o.tls.root_cas = pool;
      o.config.enable_datagrams = true;
      o.config.max_datagram_frame_size = 1300;
      o.config.disable_sni = disable_sni;
      return client->Dial(o);
    };
    for (const bool disable_sni : {false, true}) {
      auto c = co_await dial("localhost", disable_sni);
      if (!c) {
        ADD_FAILURE() << c.error().Text();
        co_return;
      }
      auto accepted = co_await server->Accept();
      if (!accepted) {
        ADD_FAILURE() << accepted.error().Text();
        co_return;
      }
      // With SNI off the server has to see an empty name, though the dial was given "localhost" in
      // both rounds.
      EXPECT_EQ((*accepted)->ServerName(), disable_sni ? "" : "localhost");
      // Each side reports what the other one announced: the server sees the client's 1300, while
      // the client sees 65535 from a server that enabled datagrams without setting a size.
      EXPECT_EQ((*accepted)->Stat().peer_max_datagram_frame_size, 1300u);
      EXPECT_EQ((*c)->Stat().peer_max_datagram_frame_size, 65535u);
      (*c)->CloseWithError(0, "");
    }
    // The server accepts this handshake as it did the others, so the failure has to come from the
    // client comparing "other.test" with the certificate.
    auto wrong = co_await dial("other.test", true);
    EXPECT_FALSE(wrong);
    if (!wrong) {
      EXPECT_NE(wrong.error().Text().find("tls: failed to verify certificate: x509"), std::string::npos)
          << wrong.error().Text();
    }
    client->Close();
    server->Close();
  }());
}

// Tasks waiting on one connection at once (both accept loops of a server,
// one with a deadline) keep their own deadlines and cost nothing while idle:
// they once cancelled each other's wait in turn and spun a core.
TEST(QuicTransport, WaitersOnOneConnectionShareTheirWakeUp) {
  testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = Transport::New(ex, Loopback(ex), false);
    EXPECT_TRUE(server->Listen(TestServerTLS({"quarn-test"}), Config{}));
    DialOptions o;
    o.remote = server->LocalAddr();
    o.tls.insecure_skip_verify = true;
    o.tls.next_protos = {"quarn-test"};
    auto client = Transport::New(ex, Loopback(ex), false);
    auto c = co_await client->Dial(o);
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      co_return;
    }
    auto accepted = co_await server->Accept();
    if (!accepted) {
      ADD_FAILURE() << accepted.error().Text();
      co_return;
    }
    ConnectionPtr sc = *accepted;
    struct Seen {
      int short_deadline = 0, bidi = 0, uni = 0;
    };
    auto seen = std::make_shared<Seen>();
    // Two waits in a row: the 200 ms one runs out during the 1 s sleep below, the 10 s one is then
    // still open when the stream arrives. The lambda has no captures and takes its arguments by
    // value, so the coroutine does not depend on the lambda object.
    asio::co_spawn(
        ex,
        [](ConnectionPtr sc, std::shared_ptr<Seen> seen) -> Task<void> {
          auto r = co_await sc->AcceptStream(net::Clock::now() + 200ms);
          if (!r && r.error().Is(net::ErrDeadlineExceeded)) seen->short_deadline = 1;
          auto b = co_await sc->AcceptStream(net::Clock::now() + 10s);
          if (b) seen->bidi = 1;
        }(sc, seen),
        asio::detached);
    // Waits on the same connection at the same time as the task above, for another kind of stream
    // and with another deadline.
    asio::co_spawn(
        ex,
        [](ConnectionPtr sc, std::shared_ptr<Seen> seen) -> Task<void> {
          auto u = co_await sc->AcceptUniStream(net::Clock::now() + 10s);
          if (u) seen->uni = 1;
        }(sc, seen),
        asio::detached);
    timespec before{}, after{};
    // Counts the processor time of the calling thread, which is the one running the loop. Time
    // spent asleep adds nothing, so a wait that spins shows up and an idle one does not.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    co_await testing::Sleep(1s);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    // The nanosecond part may be negative and is added as it is: from 1 s 900000000 ns to 2 s
    // 50000000 ns gives 1 - 0.85 = 0.15.
    const double busy = static_cast<double>(after.tv_sec - before.tv_sec) +
                        static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9;
    // Fails if the other waiter, with its 10 s, had pushed back or swallowed the short deadline.
    EXPECT_EQ(seen->short_deadline, 1);
    // The limit is a tenth of the second slept, which leaves room for timers and keep-up work but
    // not for a loop that spins.
    EXPECT_LT(busy, 0.1) << "the idle waiters kept the thread busy";
    auto a = co_await (*c)->OpenStream();
    auto u = co_await (*c)->OpenUniStream();
    EXPECT_TRUE(a && u);
    // Opening alone sends nothing the other end could accept; the writes below make the two
    // streams visible to the waiters.
    if (a && u) {
      (void)co_await (*a)->Write(std::as_bytes(std::span(std::string_view("bidi"))));
      (void)co_await (*u)->Write(std::as_bytes(std::span(std::string_view("uni"))));
    }
    (void)co_await zentra::testing::WaitUntilAsync([&] { return seen->bidi && seen->uni; },
                                                   zentra::testing::kWaitTimeout, 20ms);
    EXPECT_EQ(seen->bidi, 1);
    EXPECT_EQ(seen->uni, 1);
    client->Close();
    server->Close();
  }());
}

// Outgoing packets carry ECT(0) unless the ECN switch is off: a plain UDP
// socket reads the codepoint of our client's first packet.
TEST(QuicTransport, PacketsCarryTheEcnCodepointUnlessSwitchedOff) {
  for (const bool ecn : {true, false}) {
    SCOPED_TRACE(ecn ? "ecn" : "no ecn");
    if (ecn)
      ::unsetenv("NGTCP2_DISABLE_ECN");
    else
      ::setenv("NGTCP2_DISABLE_ECN", "true", 1);
    // This socket stands in for a server but does not answer. The client's first packet is all
    // that is needed, and the handshake is left to time out.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    const int on = 1;
    // Set before the dial, because the kernel attaches the TOS byte only to packets received while
    // the option is on.
    ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on), 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // The address was bound with port 0, so the port the kernel chose is read back here, in
    // network byte order.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
    testing::IoLoop loop;
    TransportPtr client;
    loop.Run([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      client = Transport::New(ex, Loopback(ex), false);
      DialOptions o;
      o.remote = {"udp", "127.0.0.1", ntohs(at.sin_port)};
      o.tls.insecure_skip_verify = true;
      o.tls.next_protos = {"quarn-test"};
      // Nobody answers this dial, so it has to give up soon by itself.
      o.config.handshake_idle_timeout = std::chrono::milliseconds(300);
      // Detached, because the dial cannot succeed and the test goes on to block in recvmsg. The
      // callable is passed uncalled, so asio keeps it, and with it the captured `client` and `o`,
      // for as long as the coroutine runs.
      asio::co_spawn(ex, [client, o]() -> Task<void> { (void)co_await client->Dial(o); }, asio::detached);
      co_return;
    }());
    // If no packet comes, recvmsg fails after 5 s and the assertion reports it, where a plain
    // blocking call would hang the test.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char data[2048];
    // The CMSG macros read cmsghdr structures in place, so the buffer needs their alignment.
    alignas(cmsghdr) char control[64];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ASSERT_GT(::recvmsg(fd, &msg, 0), 0);
    // Means that no TOS message was found. -1 & 0x03 is 3, which equals neither expected value, so
    // a missing message fails in both rounds.
    int tos = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) tos = *reinterpret_cast<unsigned char*>(CMSG_DATA(c));
    // The low two bits of the TOS byte hold the ECN codepoint: 0x02 is ECT(0), 0x00 says that the
    // sender does not use ECN. The upper six bits are masked off.
    EXPECT_EQ(tos & 0x03, ecn ? 0x02 : 0x00) << tos;
    loop.Run([&]() -> Task<void> {
      client->Close();
      co_return;
    }());
    ::close(fd);
  }
  ::unsetenv("NGTCP2_DISABLE_ECN");
}


// Path MTU discovery raises the packet size above QUIC's 1200 bytes on
// loopback (its probes go out, sent with "don't fragment"); switched off,
// packets stay at 1200 bytes.
TEST(QuicTransport, PathMtuDiscoveryRaisesThePacketSize) {
  for (const bool pmtud : {true, false}) {
    SCOPED_TRACE(pmtud ? "discovery" : "no discovery");
    testing::IoLoop loop;
    loop.Run([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto server = Transport::New(ex, Loopback(ex), false);
      Config cfg;
      // The switch is set the same way on both ends, as each end decides on the size of its own
      // packets.
      cfg.disable_path_mtu_discovery = !pmtud;
      EXPECT_TRUE(server->Listen(TestServerTLS({"quarn-test"}), cfg));
      auto closed = std::make_shared<std::vector<Error>>();
      asio::co_spawn(
          ex,
          [](TransportPtr t, std::shared_ptr<std::vector<Error>> closed) -> Task<void> {
            auto c = co_await t->Accept();
            if (c) co_await ServeEcho(*c, closed);
          }(server, closed),
          asio::detached);
      auto pc = Loopback(ex);
      // The descriptor is taken before the socket moves into the transport; it stays open there
      // and can still be queried.
      const int fd = static_cast<UdpConn*>(pc.get())->NativeHandle();
      auto client = Transport::New(ex, std::move(pc), false);
      int mode = -1;
      socklen_t len = sizeof mode;
      EXPECT_EQ(::getsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, &len), 0);
      // Expected in both rounds, as this is a property of the socket and not of the discovery
      // switch. In this mode Linux sets "don't fragment" and ignores its own stored path MTU, so
      // an oversized probe is lost instead of being split.
      EXPECT_EQ(mode, IP_PMTUDISC_PROBE);
      DialOptions o;
      o.remote = server->LocalAddr();
      o.tls.insecure_skip_verify = true;
      o.tls.next_protos = {"quarn-test"};
      o.config.disable_path_mtu_discovery = !pmtud;
      auto c = co_await client->Dial(o);
      if (!c) {
        ADD_FAILURE() << c.error().Text();
        co_return;
      }
      // Traffic both ways gives the probes their turns; the size is read
      // once it moved or after the last echo.
      for (int i = 0; i < 20 && (*c)->Stat().max_udp_payload_size <= 1200; ++i) {
        auto e = co_await Echo(**c, RandomBytesForTest(64 * 1024, static_cast<unsigned>(i)));
        EXPECT_TRUE(e) << (e ? "" : e.error().Text());
        co_await testing::Sleep(20ms);
      }
      const std::size_t size = (*c)->Stat().max_udp_payload_size;
      if (pmtud) {
        EXPECT_GT(size, 1200u);
        EXPECT_LE(size, 1452u);
      } else {
        EXPECT_EQ(size, 1200u);
      }
      client->Close();
      server->Close();
    }());
  }
}


// The peer's one-way streams, however our reader lets them go, give their
// credit back and leave no state behind: with room for 8 at a time, 300 of
// them one after another all arrive, and the connection ends holding none.
// The FIN may come after the reader let go (sent once the data was acked),
// with the data, or never reach a reader that stopped at once.
TEST(QuicTransport, PeerOneWayStreamsGiveTheirCreditBackHoweverTheyEnd) {
  enum class Reader { kStopsAfterTheBytes, kReadsToTheEnd, kStopsAtOnce };
  const struct Row {
    // There is no row for a reader that reads to the end with a late FIN: the sender would wait
    // for the reader to let go while the reader waited for the FIN.
    const char* what;
    Reader reader;
    bool fin_later;
  } rows[] = {
      {"stops after the bytes, FIN later", Reader::kStopsAfterTheBytes, true},
      {"stops after the bytes, FIN with them", Reader::kStopsAfterTheBytes, false},
      {"reads to the end", Reader::kReadsToTheEnd, false},
      {"stops at once, FIN later", Reader::kStopsAtOnce, true},
  };
  constexpr int kStreams = 300;
  constexpr std::size_t kSize = 500;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testing::IoLoop loop;
    loop.Run([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto server = Transport::New(ex, Loopback(ex), false);
      Config cfg;
      // The first 8 streams use up the initial credit, so the other 292 can be opened only if
      // finished streams give theirs back.
      cfg.max_incoming_uni_streams = 8;
      EXPECT_TRUE(server->Listen(TestServerTLS({"quarn-test"}), cfg));
      auto client = Transport::New(ex, Loopback(ex), false);
      auto c = co_await client->Dial(UncheckedDialTo(*server));
      auto accepted = co_await server->Accept();
      if (!c || !accepted) {
        ADD_FAILURE() << "no connection";
        co_return;
      }
      ConnectionPtr sc = *accepted;
      // Streams accepted, and let go by the reader.
      struct Seen {
        // `arrived` goes up on accept and `released` once the reader is done with the stream, so
        // they differ by at most one.
        int arrived = 0, released = 0;
      };
      auto seen = std::make_shared<Seen>();
      asio::co_spawn(
          ex,
          [](ConnectionPtr sc, Reader reader, std::shared_ptr<Seen> seen) -> Task<void> {
            for (;;) {
              auto s = co_await sc->AcceptUniStream(net::Clock::now() + 5s);
              // The accept deadline also ends this task when the sender has stopped.
              if (!s) co_return;
              ++seen->arrived;
              // Stops right after the last byte, so the reader has not been told of the end, even
              // where the FIN came with the data.
              if (reader == Reader::kStopsAfterTheBytes) (void)co_await ::zentra::testing::ReadExactly(**s, kSize);
              if (reader == Reader::kReadsToTheEnd) (void)co_await ReadToEnd(**s);
              (*s)->CancelRead(0);
              // Raised after CancelRead, because the sender takes this count as the sign that the
              // stream has been let go and then sends its FIN.
              ++seen->released;
            }
          }(sc, row.reader, seen),
          asio::detached);
      const std::string payload(kSize, 'u');
      int sent = 0;
      // `sent` goes up only after a full round. While it is 0 the first stream is in progress,
      // which is why the wait below looks for sent + 1 releases.
      for (; sent < kStreams; ++sent) {
        auto s = co_await (*c)->OpenUniStream(true, net::Clock::now() + 5s);
        // If credit is not given back, the open runs into its 5 s deadline and `sent` stays at the
        // number of streams that got through.
        if (!s) break;
        if (!co_await (*s)->Write(std::as_bytes(std::span(payload)))) break;
        // The FIN after the reader let go of the stream.
        if (row.fin_later)
          (void)co_await zentra::testing::WaitUntilAsync([&] { return seen->released == sent + 1; }, 10s, 1ms);
        (void)(*s)->CloseWrite();
      }
      EXPECT_EQ(sent, kStreams) << "the peer's limit stayed shut after " << sent << " streams ("
                                << sc->Stat().streams << " held by the reader)";
      (void)co_await zentra::testing::WaitUntilAsync([&] { return seen->released == sent; }, 10s, 5ms);
      // Compared with `sent` and not with kStreams, so when the limit stays shut this check does
      // not fail a second time for the same reason.
      EXPECT_EQ(seen->arrived, sent);
      (void)co_await zentra::testing::WaitUntilAsync([&] { return sc->Stat().streams == 0; }, 10s, 5ms);
      // Read after a wait, because the last stream's state can go only when its FIN or reset has
      // been exchanged, which may be after the reader let go.
      EXPECT_EQ(sc->Stat().streams, 0u) << "streams of the peer's still held";
      client->Close();
      server->Close();
    }());
  }
}

}  // namespace
}  // namespace zentra::transport::quic
