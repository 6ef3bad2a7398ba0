/*
 * Runs TLS clients and servers against each other, and against the openssl and gnutls-serv tools,
 * over local sockets, checking negotiation, verification errors, half-closing, record layout and
 * bulk traffic in both directions. A handshake needs both peers to make progress, so the two ends
 * run as concurrent coroutines, either spawned on one io_context or joined with `&&`. Spawned
 * coroutines write what they saw into objects the test owns, which are examined only after the
 * loop has run dry. The later helpers run one transfer each, so that a table of cases can repeat
 * them with other sizes or settings.
 */
#include "component/tls/conn.h"

#include <filesystem>
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "common/net/socket/tcp_conn.h"
#include "component/ca/ca.h"
#include "component/tls/conn_testing.h"
#include "component/tls/fingerprint.h"
#include "component/tls/uconn.h"
#include "testing/bytes.h"
#include "testing/write_sizes.h"
#include "testing/peer.h"
#include "testing/read.h"

namespace zentra::component::tls {
namespace {

namespace net = common::net;
using net::socket::TcpConn;
using net::socket::TcpListener;
using tlstest::Exchange;
using tlstest::ServerConfig;
using ::zentra::testing::ReadUntilFailure;

// The two ALPN lists hold the same names in opposite order, so the result shows whose preference
// decides. The 100000-byte message is larger than the 16384 bytes of plaintext a TLS record can
// carry, so it needs at least seven records each way.
TEST(Conn, HandshakeNegotiatesAlpnAndCarriesData) {
  auto server = ServerConfig();
  server.next_protos = {"h2", "http/1.1"};
  Config client;
  client.insecure_skip_verify = true;
  client.server_name = "example.test";
  client.next_protos = {"http/1.1", "h2"};
  const std::string message(100000, 'x');
  auto out = Exchange(server, client, message);
  ASSERT_TRUE(out.client) << out.client.error().Text();
  ASSERT_TRUE(out.server) << out.server.error().Text();
  EXPECT_EQ(out.client_state.negotiated_protocol, "h2");  // the server's preference
  EXPECT_EQ(out.client_state.version, kVersionTLS13);
  EXPECT_EQ(out.server_state.server_name, "example.test");
  EXPECT_EQ(out.client_state.peer_certificates.size(), 1u);
  EXPECT_EQ(out.echoed, message);
  // The offer is seen in the client's own order, although the server chose by its own.
  EXPECT_EQ(out.offered, (std::vector<std::string>{"http/1.1", "h2"}));
}

TEST(Conn, UpstreamIsThePlainConnection) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  // No handshake runs here: the socket is never opened, and only the layering is inspected. The
  // TLS connection takes ownership of the TcpConn, which is why it is looked up through Upstream
  // afterwards.
  OpenSSLConn conn(std::make_unique<TcpConn>(std::move(s)), Config{}, Conn::Side::kServer);
  EXPECT_NE(dynamic_cast<TcpConn*>(conn.Upstream()), nullptr);
  // Half-closing is the TLS layer's own (close_notify), not the socket's.
  EXPECT_EQ(net::FindCapability<net::HalfCloser>(conn), static_cast<net::HalfCloser*>(&conn));
}

// Each case changes one thing in a client configuration that starts with only a server name. The
// handshake must fail on both ends, and the client must report the exact text.
TEST(Conn, VerificationFailures) {
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no server name", [](Config& c) { c.server_name.clear(); },
       "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"},
      {"untrusted root", [](Config& c) { c.root_cas = std::make_shared<CertPool>(); },
       "tls: failed to verify certificate: x509: self-signed certificate"},
      {"peer check refuses",
       [](Config& c) {
         // With the built-in verification off, the peer check still runs, and its own error comes
         // back without a prefix.
         c.insecure_skip_verify = true;
         c.verify_peer_certificate = [](const RawCerts&) -> Result<void> { return Fail(Error("refused")); };
       },
       "refused"},
  };
  for (const auto& tc : cases) {
    Config client;
    client.server_name = "localhost";
    // Applied after the default name is set, so that the first case can clear it again.
    tc.set(client);
    auto out = Exchange(ServerConfig(), client, "hi");
    ASSERT_FALSE(out.client) << tc.name;
    EXPECT_EQ(out.client.error().Text(), tc.want) << tc.name;
    EXPECT_FALSE(out.server) << tc.name;
  }
}

// The server prefers h2 and the settings offer it, so agreeing on http/1.1 is possible only if the
// replacement list is what went out in the hello.
TEST(Conn, OfferedAlpnCanBeReplacedBeforeHandshake) {
  auto server = ServerConfig();
  server.next_protos = {"h2", "http/1.1"};
  Config client;
  client.insecure_skip_verify = true;
  client.next_protos = {"h2", "http/1.1"};
  auto out = Exchange(server, client, "hi", [](Conn& c) { ASSERT_TRUE(c.SetOfferedAlpn({"http/1.1"})); });
  ASSERT_TRUE(out.client) << out.client.error().Text();
  EXPECT_EQ(out.client_state.negotiated_protocol, "http/1.1");
  EXPECT_EQ(out.offered, std::vector<std::string>{"http/1.1"});
}

// A view, not a copy: the text must stay alive until the write that uses it has finished. The
// string literals passed directly satisfy that, and so does a message owned by the test.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// What both ends of one half-close run observed. Each read pair holds the text received and the
// error that ended the reading, so a clean end shows up as ErrEof in the second member.
struct HalfCloseOutcome {
  Result<void> early_close_write;
  Result<void> close_write;
  Result<std::size_t> write_after = 0;
  std::pair<std::string, Error> client_read{"", Error("")};
  std::pair<std::string, Error> server_read{"", Error("")};
  std::pair<std::string, Error> server_read_again{"", Error("")};
};

// The configuration is taken by value because the caller passes a temporary, which is gone before
// the coroutine finishes. The listener and `out` are references and must outlive the event loop's
// run.
Task<void> HalfCloseServer(TcpListener& listener, Config config, HalfCloseOutcome& out) {
  auto accepted = co_await listener.Accept();
  auto conn = Server(std::move(*accepted), config);
  // This first read also runs the server's handshake. It returns once the client's close_notify
  // arrives, so the answer below is sent after the client has ended its side.
  out.server_read = co_await ReadUntilFailure(*conn);
  co_await conn->Write(Bytes("pong"));
  (void)conn->CloseWrite();
  // Reading again after the end must report end of stream once more, rather than wait for data.
  out.server_read_again = co_await ReadUntilFailure(*conn);
  conn->Close();
}

// The order of calls is what is tested: CloseWrite too early, then a normal handshake and write,
// then CloseWrite, then a write that must be refused. The early refusal must leave the connection
// usable.
Task<void> HalfCloseClient(net::Addr at, Config config, bool close_at_once, HalfCloseOutcome& out) {
  auto dialed = co_await TcpConn::Dial(at);
  auto conn = Client(std::move(*dialed), config);
  out.early_close_write = conn->CloseWrite();
  co_await conn->Handshake();
  co_await conn->Write(Bytes("ping"));
  out.close_write = conn->CloseWrite();
  out.write_after = co_await conn->Write(Bytes("more"));
  // Skipping the read makes Close follow CloseWrite with only the refused write between them,
  // while the close_notify may still be on its way out.
  if (!close_at_once) out.client_read = co_await ReadUntilFailure(*conn);
  conn->Close();
}

HalfCloseOutcome HalfClose(bool close_at_once) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, which LocalAddr reports. Listening starts before
  // the client is spawned, so its dial cannot come too early.
  auto listener = TcpListener::Listen(io.get_executor(), {"tcp", "127.0.0.1", 0});
  Config client;
  client.insecure_skip_verify = true;
  HalfCloseOutcome out;
  asio::co_spawn(io, HalfCloseServer(*listener, ServerConfig(), out), asio::detached);
  asio::co_spawn(io, HalfCloseClient(listener->LocalAddr(), client, close_at_once, out), asio::detached);
  // Returns when neither coroutine has work left; until then both hold references to the locals of
  // this function.
  io.run();
  return out;
}

TEST(Conn, CloseWriteSendsCloseNotifyAndKeepsReading) {
  const auto out = HalfClose(false);
  ASSERT_FALSE(out.early_close_write);
  EXPECT_EQ(out.early_close_write.error(), ErrEarlyCloseWrite);
  EXPECT_TRUE(out.close_write);
  ASSERT_FALSE(out.write_after);
  EXPECT_EQ(out.write_after.error(), ErrShutdown);
  // The server saw a clean end after the data, and could still answer.
  EXPECT_EQ(out.server_read.first, "ping");
  EXPECT_EQ(out.server_read.second, net::ErrEof);
  EXPECT_EQ(out.server_read_again.second, net::ErrEof);
  EXPECT_EQ(out.client_read.first, "pong");
  EXPECT_EQ(out.client_read.second, net::ErrEof);
}

// Closing at once after CloseWrite still lets the close_notify out first.
TEST(Conn, CloseRightAfterCloseWriteStillEndsCleanly) {
  const auto out = HalfClose(true);
  EXPECT_TRUE(out.close_write);
  // Only the server's first read is checked. The client has closed by the time the server answers,
  // so the later fields depend on timing, and client_read was never filled.
  EXPECT_EQ(out.server_read.first, "ping");
  EXPECT_EQ(out.server_read.second, net::ErrEof);
}

// No explicit handshake is needed: the write runs it, which is also what makes the following
// CloseWrite permitted. The newline matters because openssl's `-rev` mode reverses its input line
// by line.
Task<void> EchoAfterCloseWrite(std::uint16_t port, std::pair<std::string, Error>& out, Result<void>& half) {
  const net::Addr at{"tcp", "127.0.0.1", port};
  auto dialed = co_await TcpConn::Dial(at);
  if (!dialed) {
    // A failed dial is handed back as the read's error, and `half` keeps its initial failure.
    out.second = dialed.error();
    co_return;
  }
  Config config;
  config.insecure_skip_verify = true;
  auto conn = Client(std::move(*dialed), config);
  co_await conn->Write(Bytes("hello\n"));
  half = conn->CloseWrite();
  out = co_await ReadUntilFailure(*conn);
  conn->Close();
}

// openssl s_server (reversing echo) and gnutls-serv (echo) read our
// close_notify as the end of our data, answer, and close cleanly.
TEST(Conn, HalfCloseAgainstPeers) {
  auto pem = ca::NewRandomTLSKeyPair("p256");
  // The process id keeps test processes that run at the same time from overwriting each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("tls_conn_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto cert = (dir / "cert.pem").string();
  const auto key = (dir / "key.pem").string();
  // The temporary streams are destroyed at the end of their statements, so both files are flushed
  // and closed before a peer opens them.
  std::ofstream(cert) << pem->certificate_pem;
  std::ofstream(key) << pem->private_key_pem;
  for (bool gnutls : {false, true}) {
    const auto port = testing::FreePort();
    testing::Peer peer = gnutls ? testing::Peer({"gnutls-serv", "--port", std::to_string(port), "--echo",
                                                 "--x509certfile", cert, "--x509keyfile", key},
                                                port)
                                : testing::Peer({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                                 "-cert", cert, "-key", key, "-rev"},
                                                port);
    ASSERT_TRUE(peer.Ready()) << gnutls;
    asio::io_context io;
    std::pair<std::string, Error> got{"", Error("")};
    // Starts as a failure, so a run that never reaches CloseWrite cannot pass.
    Result<void> half = Fail(Error("not run"));
    asio::co_spawn(io, EchoAfterCloseWrite(port, got, half), asio::detached);
    io.run();
    EXPECT_TRUE(half) << gnutls;
    // openssl sends "hello" back as "olleh", gnutls-serv unchanged. A substring is enough, since
    // the answer may carry line ends or other text around it.
    EXPECT_NE(got.first.find(gnutls ? "hello" : "olleh"), std::string::npos) << gnutls << " " << got.first;
    EXPECT_EQ(got.second, net::ErrEof) << gnutls << " " << got.second.Text();
  }
  std::filesystem::remove_all(dir);
}

// A read that finds records of a write still going out must not take that
// write's progress for a failure of its own: the client reads while one
// large write is flushed in pieces, and gets the whole echo back.
TEST(Conn, ReadWhileALargeWriteGoesOut) {
  asio::io_context io;
  auto listener = TcpListener::Listen(io.get_executor(), {"tcp", "127.0.0.1", 0});
  const std::string message(300000, 'w');
  const auto server = ServerConfig();
  tlstest::Outcome served;
  bool server_done = false;
  asio::co_spawn(io, tlstest::ServeEcho(*listener, server, message.size(), served, server_done),
                 asio::detached);
  std::pair<std::string, Error> got{"", Error("")};
  Result<std::size_t> wrote = 0;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto dialed = co_await TcpConn::Dial(listener->LocalAddr());
        Config config;
        config.insecure_skip_verify = true;
        auto conn = Client(std::move(*dialed), config);
        // Finished before the writer is spawned, so the read and the write overlap on application
        // data and neither has to start the handshake.
        co_await conn->Handshake();
        auto ex = co_await asio::this_coro::executor;
        // A coroutine of its own on the same executor lets the read below begin while the write is
        // waiting. It refers to `conn` in the enclosing frame, which stays alive while the read is
        // suspended.
        asio::co_spawn(
            ex, [&]() -> Task<void> { wrote = co_await conn->Write(Bytes(message)); }, asio::detached);
        got = co_await ReadUntilFailure(*conn);
        conn->Close();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(wrote) << wrote.error().Text();
  EXPECT_EQ(got.second, net::ErrEof) << got.second.Text();
  // The size is compared first, and the contents through a plain boolean, so a failure does not
  // print 300000 characters.
  EXPECT_EQ(got.first.size(), message.size());
  EXPECT_TRUE(got.first == message);
}

// Matching is exact: a trailing space or a capital letter is enough to miss. Unknown text gives
// kNoClientCert rather than an error.
TEST(ClientAuthTypeFromString, Table) {
  const std::pair<const char*, ClientAuthType> cases[] = {
      {"request", ClientAuthType::kRequestClientCert},
      {"require-any", ClientAuthType::kRequireAnyClientCert},
      {"verify-if-given", ClientAuthType::kVerifyClientCertIfGiven},
      {"require-and-verify", ClientAuthType::kRequireAndVerifyClientCert},
      {"require-and-verify ", ClientAuthType::kNoClientCert},
      {"Request", ClientAuthType::kNoClientCert},
      {"", ClientAuthType::kNoClientCert},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ClientAuthTypeFromString(text), want) << text;
}

}  // namespace
}  // namespace zentra::component::tls

namespace zentra::component::tls {
namespace {

using namespace asio::experimental::awaitable_operators;

// Records that are all here when a read starts come out of that one read:
// three writes of the server, one read of the client.
TEST(Conn, ReadJoinsTheRecordsAlreadyHere) {
  net::socket::RunTask([](auto) -> Task<void> {
    auto pair = co_await net::socket::LoopbackPair();
    EXPECT_TRUE(pair);
    if (!pair) co_return;
    Config config;
    config.insecure_skip_verify = true;
    auto client = Client(std::move(pair->first), config);
    auto server = Server(std::move(pair->second), ServerConfig());
    // Both handshakes must be awaited together; awaiting one first would wait for a peer that has
    // not started.
    auto [c, s] = co_await (client->Handshake() && server->Handshake());
    EXPECT_TRUE(c && s);
    for (std::string_view piece : {"one,", "two,", "three"}) {
      (void)co_await server->Write(testing::B(piece));
    }
    // Gives all three records time to reach the client's socket. Without the pause the read could
    // correctly return just "one,".
    co_await testing::Sleep(std::chrono::milliseconds(200));
    std::array<std::byte, 256> b{};
    // The buffer has room for far more than the 13 bytes expected, so its size cannot be what ends
    // the read.
    auto n = co_await client->Read(b);
    EXPECT_EQ(n ? testing::Text(std::span(b.data(), *n)) : n.error().Text(), "one,two,three");
    client->Close();
    server->Close();
  });
}

// The sizes of the writes beneath the client for one write of `head` and
// `body` (joined first, or as head and body), and the bytes the server read.
Task<std::pair<std::vector<std::size_t>, std::vector<std::byte>>> HeadBodySend(std::span<const std::byte> head,
                                                                               std::span<const std::byte> body,
                                                                               bool joined) {
  // Built on the first call and shared by later ones, so joined and split sends meet the same
  // server settings.
  static const Config server_config = ServerConfig();
  std::vector<std::size_t> sizes;
  std::vector<std::byte> got;
  auto pair = co_await net::socket::LoopbackPair();
  EXPECT_TRUE(pair);
  if (!pair) co_return std::make_pair(sizes, got);
  Config config;
  config.insecure_skip_verify = true;
  // The recorder sits below the TLS layer, so it sees the sizes of sealed output, not of the
  // plaintext handed to the client.
  auto client = Client(std::make_unique<testing::WriteSizeRecorder>(std::move(pair->first), sizes), config);
  auto server = Server(std::move(pair->second), server_config);
  auto [c, s] = co_await (client->Handshake() && server->Handshake());
  EXPECT_TRUE(c && s);
  // Drops the handshake's writes, leaving only those that carry the head and body.
  sizes.clear();
  auto send = [&]() -> Task<Result<std::size_t>> {
    if (!joined) co_return co_await dynamic_cast<HeadBodyWriter&>(*client).WriteHeadBody(head, body);
    // The joined copy lives in this coroutine's frame, so it stays valid until the write
    // completes.
    std::vector<std::byte> all(head.begin(), head.end());
    all.insert(all.end(), body.begin(), body.end());
    co_return co_await client->Write(all);
  };
  // Runs alongside the send, because a large body could fill the socket buffers and stall the
  // writer if nobody read. It stops by count, since the client closes only afterwards.
  auto receive = [&]() -> Task<void> {
    std::vector<std::byte> b(70000);
    while (got.size() < head.size() + body.size()) {
      auto n = co_await server->Read(b);
      if (!n) break;
      got.insert(got.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  };
  auto w = co_await (send() && receive());
  // The count returned covers head and body together, in both modes.
  EXPECT_EQ(w ? *w : 0, head.size() + body.size());
  client->Close();
  server->Close();
  co_return std::make_pair(sizes, got);
}

TEST(Conn, HeadAndBodyGoOutAsTheirJoinedWrite) {
  struct Case {
    std::size_t head, body;
  };
  // The sizes sit around the 16384-byte record limit: 7 + 16377 fills one record exactly, and 7 +
  // 16378 spills one byte into a second. The last three rows have an empty head, a head that fills
  // a record alone, and a head longer than a record.
  const Case cases[] = {{7, 0},     {7, 100},    {7, 16377},   {7, 16378},   {7, 32768},
                        {7, 65535}, {7, 200000}, {0, 40000},   {16384, 10}, {20000, 5000}};
  net::socket::RunTask([&](auto) -> Task<void> {
    for (const auto& tc : cases) {
      std::vector<std::byte> head(tc.head), body(tc.body);
      // Head and body use different patterns, so bytes that are swapped, repeated or shifted at
      // the seam change the comparison.
      for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<std::byte>(i * 7 + 1);
      for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::byte>(i * 13 + 5);
      auto joined = co_await HeadBodySend(head, body, true);
      auto split = co_await HeadBodySend(head, body, false);
      // Equal size lists mean the split write was cut into the same writes below as the joined
      // one, so the two look alike on the wire by length.
      EXPECT_EQ(split.first, joined.first) << tc.head << "+" << tc.body;
      EXPECT_TRUE(split.second == joined.second) << tc.head << "+" << tc.body;
      // Guards against both transfers being cut short in the same way, which the comparison above
      // would accept.
      EXPECT_EQ(split.second.size(), tc.head + tc.body);
    }
  });
}

}  // namespace
}  // namespace zentra::component::tls

namespace zentra::component::tls {
namespace {

using namespace asio::experimental::awaitable_operators;

// Both ends send `out` and read what the other sent, at the same time.
// `between` runs before each write but the first.
Task<std::vector<std::byte>> SendAndReceive(Conn& conn, const std::vector<std::byte>& out, std::size_t want,
                                            std::function<void()> between = nullptr) {
  auto send = [&]() -> Task<void> {
    for (std::size_t at = 0; at < out.size();) {
      if (at > 0 && between) between();
      // For 3145728 bytes this gives 31 writes of 100000 and a last one of 45728.
      const std::size_t n = std::min<std::size_t>(100000, out.size() - at);
      auto w = co_await conn.Write(std::span(out).subspan(at, n));
      EXPECT_TRUE(w) << w.error().Text();
      if (!w) co_return;
      // Advances by the whole piece, relying on a successful write having taken all of it.
      at += n;
    }
  };
  // The sender yields no value, so the joined await gives just the received bytes. Reading ends by
  // count, as neither end closes during the exchange.
  co_return co_await (send() && testing::ReadUpTo<std::vector<std::byte>>(conn, want));
}

}  // namespace

// Has to stand outside the unnamed namespace: the friend declaration in OpenSSLConn names a type
// in the enclosing namespace, and one declared inside would be a different type without access.
// The reference cast throws if the connection is not an OpenSSLConn.
struct OpenSSLConnProbe {
  static SSL* Ssl(Conn& c) { return dynamic_cast<OpenSSLConn&>(c).ssl_; }
};

namespace {

// Both ends write and read bulk at once over sockets that fill up: a read
// goes on while its own end's writer waits for the peer to read. With key
// updates, one end asks for one before each of its writes, and the other
// end's read answers it behind the records its writer sealed under the old
// keys, while that writer waits. The client is ours on OpenSSL or the
// browser-shaped one.
TEST(Conn, BulkBothWaysAtOnceOverFullSockets) {
  enum class Updates { kNone, kClientAsks, kServerAsks };
  struct Case {
    const char* name;
    bool shaped;
    Updates updates;
  };
  // There is no row in which the browser-shaped client asks, because the probe can reach the
  // OpenSSL object of an OpenSSLConn only.
  const Case cases[] = {
      {"openssl", false, Updates::kNone},
      {"openssl, the client asks for key updates", false, Updates::kClientAsks},
      {"openssl, the server asks for key updates", false, Updates::kServerAsks},
      {"browser-shaped", true, Updates::kNone},
      {"browser-shaped, the server asks for key updates", true, Updates::kServerAsks},
  };
  // Different seeds for the two directions, so an end that got its own data back would be noticed.
  const auto a_data = testing::Pattern(3 << 20, 1);
  const auto b_data = testing::Pattern(3 << 20, 2);
  const auto server_config = ServerConfig();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The time limit bounds each case, since the failure looked for here is a deadlock with both
    // writers waiting.
    net::socket::RunTaskWithin(std::chrono::seconds(40), [&](auto) -> Task<void> {
      auto [dialled, accepted] = co_await common::net::socket::SmallBufferPair();
      Config config;
      config.insecure_skip_verify = true;
      config.server_name = "example.test";
      auto client = tc.shaped ? UClient(std::move(dialled), config, GetFingerprint("chrome").first)
                              : Client(std::move(dialled), config);
      // Confirms that the row really exercises the implementation it names.
      EXPECT_EQ(dynamic_cast<UConn*>(client.get()) != nullptr, tc.shaped);
      auto server = Server(std::move(accepted), server_config);
      auto [c, s] = co_await (client->Handshake() && server->Handshake());
      EXPECT_TRUE(c && s);
      // Key updates exist only in TLS 1.3, so an older version would make those rows meaningless.
      EXPECT_EQ(client->State().version, kVersionTLS13);
      int requested = 0;
      // The returned function keeps references to the connection and the counter, so both must
      // outlive the transfer.
      auto asker = [&](Conn& conn) -> std::function<void()> {
        return [&] {
          // This only schedules the update; the message goes out with the next write, which is why
          // it is called just before one. The REQUESTED form also obliges the peer to change its
          // own sending keys, and that is the answer its reading side must send.
          EXPECT_EQ(SSL_key_update(OpenSSLConnProbe::Ssl(conn), SSL_KEY_UPDATE_REQUESTED), 1);
          ++requested;
        };
      };
      // Left empty, they make SendAndReceive skip the step between writes.
      std::function<void()> client_asks, server_asks;
      if (tc.updates == Updates::kClientAsks) client_asks = asker(*client);
      if (tc.updates == Updates::kServerAsks) server_asks = asker(*server);
      auto [by_client, by_server] = co_await (SendAndReceive(*client, a_data, b_data.size(), client_asks) &&
                                              SendAndReceive(*server, b_data, a_data.size(), server_asks));
      EXPECT_EQ(by_client.size(), b_data.size());
      EXPECT_TRUE(by_client == b_data);
      EXPECT_EQ(by_server.size(), a_data.size());
      EXPECT_TRUE(by_server == a_data);
      // One request before each write but the first: 3145728 bytes in pieces of 100000 make 32
      // writes, hence 31.
      EXPECT_EQ(requested, tc.updates == Updates::kNone ? 0 : 31);
      client->Close();
      server->Close();
    });
  }
}

}  // namespace
}  // namespace zentra::component::tls
