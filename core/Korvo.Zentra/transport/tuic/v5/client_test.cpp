// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/tuic/v5/client.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "common/net/relay.h"
#include "common/net/socket/udp_conn.h"
#include "component/ca/ca.h"
#include "testing/bytes.h"
#include "testing/io_loop.h"
#include "transport/tuic/v5/protocol.h"

namespace zentra::transport::tuic::v5 {
namespace {

using zentra::testing::B;
using zentra::testing::WaitUntilAsync;

// Both ends use this value: the Fixture puts it in the client's option, and ServeConnection
// compares it with the UUID received and derives the expected token from it.
constexpr std::array<std::uint8_t, 16> kUuid{0x8e, 0x1a, 0x2f, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 1};

// A small version-5 server written from the wire format: it checks each
// connection's token and echoes every proxied stream after its `Connect`.
struct TestServer {
  // The Fixture assigns this before it spawns Serve, which accepts from it. The detached
  // coroutines share the whole record by shared_ptr, so it outlives the Fixture if one of them is
  // still suspended.
  quic::TransportPtr transport;
  std::vector<std::string> authenticated;  // "ok" or "bad token"
  std::vector<std::string> targets;
  // Only connections that ended with a quic::CloseInfo add an entry here; another kind of ending
  // adds none.
  std::vector<std::uint64_t> close_codes;
  int connections = 0;
  // Counts streams whose Connect was read and whose echo loop is over. A stream that fails before
  // its Connect is complete is not counted.
  int streams_ended = 0;
};

// Takes the stream by value, so the detached coroutine keeps it alive. ReadConnect consumes just
// the command's bytes, so the plain reads that follow start at the first byte of proxied data. The
// loop ends when the client ends its sending side or the stream fails; CloseWrite then lets the
// client's own read loop finish.
Task<void> EchoStream(quic::StreamPtr s, std::shared_ptr<TestServer> server) {
  ConnReader r(*s);
  auto connect = co_await ReadConnect(r);
  if (!connect) co_return;
  server->targets.push_back(connect->ADDR.String());
  std::array<std::byte, 16384> buf;
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    if (!co_await s->Write(std::span(buf.data(), *n))) break;
  }
  (void)s->CloseWrite();
  ++server->streams_ended;
}

// Waits for the handshake first, because GenToken needs the finished TLS state. It then takes the
// one unidirectional stream that carries the Authenticate command, and only after that accepts
// proxied streams. The verdict is recorded but not enforced: a connection with a bad token is
// still echoed, which lets the wrong-password test hold streams open and read the verdict later.
Task<void> ServeConnection(quic::ConnectionPtr c, std::shared_ptr<TestServer> server, std::string password) {
  ++server->connections;
  (void)co_await c->HandshakeComplete();
  auto ex = co_await asio::this_coro::executor;
  auto uni = co_await c->AcceptUniStream();
  if (uni) {
    ConnReader r(**uni);
    auto head = co_await ReadCommandHead(r);
    auto auth = head ? co_await ReadAuthenticateWithHead(*head, r) : Result<Authenticate>(Fail(head.error()));
    auto want = GenToken(*c, kUuid, password);
    server->authenticated.push_back(auth && want && auth->UUID == kUuid && auth->TOKEN == *want ? "ok" : "bad token");
  }
  // AcceptStream fails once the connection has ended, which is the only way out of this loop. Done
  // then yields the reason, and with it the close code the client sent.
  for (;;) {
    auto s = co_await c->AcceptStream();
    if (!s) break;
    asio::co_spawn(ex, EchoStream(std::move(*s), server), asio::detached);
  }
  auto done = co_await c->Done();
  if (auto info = done.As<quic::CloseInfo>()) server->close_codes.push_back(info->code);
}

// Gives each connection its own coroutine, so a second one can be accepted while the first is
// still served. Leaves at the first failed Accept.
Task<void> Serve(std::shared_ptr<TestServer> server, std::string password) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await server->transport->Accept();
    if (!c) co_return;
    asio::co_spawn(ex, ServeConnection(*c, server, password), asio::detached);
  }
}

// The Fixture's dial function ignores the dialer it is handed, so this class only fills the
// parameter. A call that did reach it would show up as an "unused" error.
class NoDialer final : public constant::Dialer {
 public:
  Task<Result<common::net::ConnPtr>> DialContext(const context::Context&, std::string, std::string) override {
    co_return Fail(Error("unused"));
  }
  Task<Result<common::net::PacketConnPtr>> ListenPacket(const context::Context&, std::string, std::string,
                                                        constant::net_addr) override {
    co_return Fail(Error("unused"));
  }
};

// Opens one proxied stream, sends the payload, collects the echo and closes the stream. Failures
// come back as text, so the caller's EXPECT_EQ prints the cause instead of a bare mismatch. The
// reference parameters must outlive the coroutine, which holds as callers await it at once.
Task<std::string> RoundTrip(Client& client, constant::Dialer& dialer, const DialFunc& dial, std::string host,
                            std::string payload) {
  constant::Metadata m;
  m.Host = std::move(host);
  m.DstPort = 443;
  auto c = co_await client.DialContextWithDialer(context::Context::Background(), m, dialer, dial);
  if (!c) co_return "dial: " + c.error().Text();
  if (!co_await (*c)->Write(B(payload))) co_return "write failed";
  std::string back;
  std::array<std::byte, 4096> buf;
  // One read returns at most 4096 bytes, so the 100000-byte payload takes at least 25 rounds. A
  // stream that ends early leaves a short string, and the comparison fails.
  while (back.size() < payload.size()) {
    auto n = co_await (*c)->Read(buf);
    if (!n) break;
    back += zentra::testing::Text(std::span(buf.data(), *n));
  }
  (void)(*c)->Close();
  co_return back;
}

struct Fixture {
  asio::any_io_executor ex;
  std::shared_ptr<TestServer> server = std::make_shared<TestServer>();
  quic::TransportPtr client_transport;
  DialFunc dial;
  NoDialer dialer;
  std::shared_ptr<ClientOption> option = std::make_shared<ClientOption>();

  /// `client_side`: a transport made on another context for the client.
  Fixture(asio::any_io_executor e, std::string server_password, quic::TransportPtr client_side = nullptr,
          asio::any_io_executor client_ex = {})
      : ex(std::move(e)) {
    // Port 0 lets the system pick a free port; the dial target is therefore read back from
    // LocalAddr once the socket is bound.
    auto udp = [&] { return std::move(*common::net::socket::UdpConn::Listen(ex, {"udp", "127.0.0.1", 0})); };
    server->transport = quic::Transport::New(ex, udp(), false);
    auto pem = component::ca::NewRandomTLSKeyPair("p256");
    quic::Config sc;
    (void)server->transport->Listen(*quic::NewServerTLS(pem->certificate_pem, pem->private_key_pem, {"h3"}, "", "",
                                                        nullptr),
                                    sc);
    asio::co_spawn(ex, Serve(server, std::move(server_password)), asio::detached);
    client_transport = client_side ? client_side : quic::Transport::New(ex, udp(), false);
    if (!client_ex) client_ex = ex;
    const auto at = server->transport->LocalAddr();
    // Hands the client an existing transport, the executor that transport lives on and the
    // server's address. The executor must be the transport's own, not that of the requesting
    // coroutine, when the two differ.
    dial = [t = client_transport, at, ex = client_ex](const context::Context&, constant::Dialer&) -> Task<Result<DialResult>> {
      co_return DialResult{t, ex, at};
    };
    // The server's certificate was generated a moment ago and no root vouches for it, so the check
    // is off. The ALPN list has to match the one given to NewServerTLS.
    option->TlsConfig.insecure_skip_verify = true;
    option->TlsConfig.next_protos = {"h3"};
    option->Uuid = kUuid;
    // The client's password is fixed; a test provokes a mismatch by passing another one as
    // server_password. Tests adjust other options before calling NewClient.
    option->Password = "secret";
    option->ReleaseDelay = std::chrono::milliseconds(50);
  }
  ~Fixture() {
    // A transport that belongs to another context is left for its owner to close there. The test
    // sets the flag itself, after construction.
    if (!client_side_elsewhere) client_transport->Close();
    server->transport->Close();
  }
  bool client_side_elsewhere = false;
};

// Requests share one authenticated connection; each stream carries its own
// destination and data; the count goes back after the release delay.
TEST(TuicV5Client, StreamsShareOneAuthenticatedConnection) {
  zentra::testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    Fixture f(co_await asio::this_coro::executor, "secret");
    // Long enough that the first stream still counts when both have ended,
    // however slow the machine; the count's return is awaited below.
    f.option->ReleaseDelay = std::chrono::seconds(2);
    auto client = NewClient(f.option, false, &f.dialer);
    EXPECT_EQ(co_await RoundTrip(*client, f.dialer, f.dial, "a.example", "hello"), "hello");
    EXPECT_EQ(co_await RoundTrip(*client, f.dialer, f.dial, "b.example", std::string(100000, 'x')),
              std::string(100000, 'x'));
    EXPECT_EQ(f.server->connections, 1);
    // The client's Close takes time to reach the server, so the count is awaited, not read at
    // once.
    EXPECT_TRUE(co_await WaitUntilAsync([&] { return f.server->streams_ended == 2; })) << f.server->streams_ended;
    EXPECT_EQ(f.server->authenticated, std::vector<std::string>{"ok"});
    EXPECT_EQ(f.server->targets, (std::vector<std::string>{"a.example:443", "b.example:443"}));
    EXPECT_EQ(client->OpenStreams(), 2);  // closed streams still count for the release delay
    EXPECT_TRUE(co_await WaitUntilAsync([&] { return client->OpenStreams() == 0; }));

    // Close with nothing counted drops the connection at once with the client's code.
    client->Close();
    EXPECT_TRUE(co_await WaitUntilAsync([&] { return !f.server->close_codes.empty(); }));
    EXPECT_EQ(f.server->close_codes, std::vector<std::uint64_t>{kClientCloseCode});
    // A request after Close is still served, on a new connection.
    EXPECT_EQ(co_await RoundTrip(*client, f.dialer, f.dial, "c.example", "again"), "again");
    EXPECT_EQ(f.server->connections, 2);
  }());
}

// The QUIC connection lives on its transport's context; a request from
// another context gets a stream that works from there.
TEST(TuicV5Client, RequestsFromAnotherContext) {
  zentra::testing::IoLoop owner, loop;
  auto owner_ex = owner.io.get_executor();
  // The transport is created inside the owner's loop. The lambda object lives until Run returns,
  // so the coroutine can use its captures throughout.
  auto transport = owner.Run([owner_ex]() -> Task<quic::TransportPtr> {
    auto udp = common::net::socket::UdpConn::Listen(owner_ex, {"udp", "127.0.0.1", 0});
    co_return quic::Transport::New(owner_ex, std::move(*udp), false);
  }());
  loop.Run([&]() -> Task<void> {
    Fixture f(co_await asio::this_coro::executor, "secret", transport, owner_ex);
    f.client_side_elsewhere = true;
    auto client = NewClient(f.option, false, &f.dialer);
    EXPECT_EQ(co_await RoundTrip(*client, f.dialer, f.dial, "a.example", std::string(50000, 'y')),
              std::string(50000, 'y'));
    EXPECT_EQ(f.server->authenticated, std::vector<std::string>{"ok"});
    // Ending the sending side from here reaches the server, whose echo ends.
    constant::Metadata m;
    m.Host = "half.example";
    m.DstPort = 443;
    auto c = co_await client->DialContextWithDialer(context::Context::Background(), m, f.dialer, f.dial);
    EXPECT_TRUE(c);
    // ASSERT_TRUE expands to a plain return, which a coroutine does not allow; hence EXPECT_TRUE
    // followed by a check before the dereference.
    if (c) {
      EXPECT_TRUE(co_await (*c)->Write(B("half")));
      common::net::CloseWrite(**c);  // as the relay ends a direction
      std::string back;
      std::array<std::byte, 64> buf;
      // Ends only because CloseWrite above ended the server's echo loop, which closes its side in
      // turn.
      for (;;) {
        auto n = co_await (*c)->Read(buf);
        if (!n) break;
        back += zentra::testing::Text(std::span(buf.data(), *n));
      }
      EXPECT_EQ(back, "half");
    }
    // Closing from here ends the server's stream too.
    auto closed = co_await client->DialContextWithDialer(context::Context::Background(), m, f.dialer, f.dial);
    EXPECT_TRUE(closed);
    if (closed) {
      EXPECT_TRUE(co_await (*closed)->Write(B("x")));
      (void)(*closed)->Close();
    }
    // Three streams: the round trip, the half-closed one and the one just closed.
    EXPECT_TRUE(co_await WaitUntilAsync([&] { return f.server->streams_ended == 3; })) << f.server->streams_ended;
    client->Close();
  }());
  // Runs after the other loop's coroutine is done, so the Fixture and the client are gone by the
  // time the transport is closed on its own context.
  owner.Run([transport]() -> Task<void> {
    transport->Close();
    co_return;
  }());
}

TEST(TuicV5Client, TheStreamBudgetAndAWrongPassword) {
  zentra::testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    Fixture f(co_await asio::this_coro::executor, "not the client's");
    f.option->MaxOpenStreams = 3;
    auto client = NewClient(f.option, false, &f.dialer);
    constant::Metadata m;
    m.Host = "a.example";
    m.DstPort = 80;
    std::vector<common::net::ConnPtr> held;
    for (int i = 0; i < 2; ++i) {
      auto c = co_await client->DialContextWithDialer(context::Context::Background(), m, f.dialer, f.dial);
      EXPECT_TRUE(c);
      if (c) held.push_back(std::move(*c));
    }
    // With a limit of 3, two streams are held and the third request is refused. The refusal leaves
    // the count at 2.
    auto refused = co_await client->DialContextWithDialer(context::Context::Background(), m, f.dialer, f.dial);
    EXPECT_EQ(refused ? "" : refused.error().Text(), "tuic: too many open streams");
    EXPECT_EQ(client->OpenStreams(), 2);
    // Both dials succeeded without waiting for the server's verdict on the token, so it may arrive
    // later than they return.
    EXPECT_TRUE(co_await WaitUntilAsync([&] { return !f.server->authenticated.empty(); }));
    EXPECT_EQ(f.server->authenticated, std::vector<std::string>{"bad token"});
    held.clear();
  }());
}

}  // namespace
}  // namespace zentra::transport::tuic::v5
