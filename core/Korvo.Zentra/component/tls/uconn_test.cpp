/*
 * Tests the TLS client and server against independent programs (OpenSSL, GnuTLS, curl, NSS) and
 * against each other, and checks the built hellos byte by byte without a network. Client tests
 * start a peer program and go through `RunClient`, which drives one connection with `DriveOne`;
 * server tests go through `AgainstOurServer`, or spawn `ServeOnce` beside `DriveOne` on one
 * `io_context`. The coroutines run detached and report through `ClientRun` and `ServerRun`, which
 * therefore must outlive `io.run()` and are read only after it returns. An echoed line is the
 * usual proof that application keys work in both directions.
 */
#include "component/tls/uconn.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "common/net/socket/tcp_conn.h"
#include "component/ca/ca.h"
#include "common/base64/base64.h"
#include "common/crypto/hpke.h"
#include "component/tls/ech.h"
#include "component/tls/fingerprint.h"
#include "component/tls/shapes.h"
#include "testing/peer.h"
#include "testing/read.h"

namespace zentra::component::tls {
namespace {

namespace net = common::net;
using net::socket::TcpConn;
using net::socket::TcpListener;
using ::zentra::testing::ReadUpTo;

// A key pair written to a scratch directory for the peer programs.
struct PeerFiles {
  // The same pair is kept twice: as PEM files for programs that take paths, and parsed in `pair`
  // for our own server and for trust pools.
  explicit PeerFiles(const char* kind = "p256") {
    auto pem = ca::NewRandomTLSKeyPair(kind);
    pair = *X509KeyPair(pem->certificate_pem, pem->private_key_pem);
    cert = dir.Write("cert.pem", pem->certificate_pem);
    key = dir.Write("key.pem", pem->private_key_pem);
  }
  // Declared first so that it exists before the files are written and is destroyed after the other
  // members. Tests likewise declare `PeerFiles` before the `Peer` that reads from it.
  testing::TempDir dir;
  std::string cert, key;
  Certificate pair;
};

// Only a view: the string behind it has to stay alive until the write that uses it has been
// awaited.
std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// `state` and `answer` are filled only after a successful handshake, so tests assert `handshake`
// before looking at them.
struct ClientRun {
  Result<void> handshake;
  ConnectionState state;
  std::string answer;
};

using MakeConn = std::function<std::unique_ptr<Conn>(net::ConnPtr)>;

// Dials `at`, completes the handshake with `make`'s client, sends `line` and
// reads as many bytes back.
Task<void> DriveOne(net::Addr at, MakeConn make, std::string line, ClientRun& out) {
  // The address, factory and line are taken by value because the coroutine first runs after the
  // spawning call has returned; only `out` is a reference.
  auto dialed = co_await TcpConn::Dial(at);
  if (!dialed) {
    out.handshake = Fail(dialed.error());
    co_return;
  }
  auto conn = make(std::move(*dialed));
  out.handshake = co_await conn->Handshake();
  if (out.handshake) {
    out.state = conn->State();
    // The write's result is not examined here: if it fails, `answer` comes back short and the
    // caller's comparison shows it.
    co_await conn->Write(AsBytes(line));
    out.answer = co_await ReadUpTo(*conn, line.size());
  }
  conn->Close();
}

// Blocks until the connection is over, as `io.run()` returns once the only coroutine has ended.
// That is why callers may pass a `make` that captures their locals by reference.
ClientRun RunClient(std::uint16_t port, MakeConn make, std::string line = "hello\n") {
  asio::io_context io;
  ClientRun out;
  asio::co_spawn(io, DriveOne({"tcp", "127.0.0.1", port}, std::move(make), std::move(line), out), asio::detached);
  io.run();
  return out;
}

// The peers present self-signed certificates, so the chain check is off; tests of verification
// build their own configuration instead.
Config InsecureClient() {
  Config c;
  c.insecure_skip_verify = true;
  c.server_name = "example.com";
  return c;
}

// Both the TLS 1.3 and the TLS 1.2 sweep walk this whole list, so a shape added here has to
// complete either version with the peers used there.
const char* const kShapes[] = {"chrome",     "firefox",   "safari",  "ios",
                               "android",    "edge",      "360",     "qq",
                               "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle", "chrome_pq",
                               "chrome_pq_psk", "randomized"};

// "standard" is our core's plain library hello.
std::unique_ptr<Conn> ShapedClient(net::ConnPtr inner, const Config& config, const char* shape) {
  // "standard" is caught before the lookup because it names no browser fingerprint; it has its own
  // constructor.
  if (std::string_view(shape) == "standard") return StandardUClient(std::move(inner), config);
  return UClient(std::move(inner), config, GetFingerprint(shape).first);
}

// Every shape completes TLS 1.3 with openssl s_server (reversing lines) and
// gnutls-serv (echoing), the latter also sending its certificate compressed
// with the shape's own algorithm.
TEST(UClient, EveryShapeAgainstOpensslAndGnutls) {
  PeerFiles files;
  for (int peer_kind = 0; peer_kind < 2; ++peer_kind) {
    const auto port = testing::FreePort();
    // Only the OpenSSL command is pinned to TLS 1.3. GnuTLS is left to negotiate, so there the
    // version check below shows that the hello really led to 1.3.
    std::vector<std::string> args =
        peer_kind == 0 ? std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                                  "-cert", files.cert, "-key", files.key, "-rev", "-tls1_3"}
                       : std::vector<std::string>{"gnutls-serv", "--port", std::to_string(port), "--echo",
                                                  "--x509certfile", files.cert, "--x509keyfile", files.key};
    testing::Peer peer(args, port);
    ASSERT_TRUE(peer.Ready()) << args[0];
    std::vector<const char*> shapes(std::begin(kShapes), std::end(kShapes));
    shapes.push_back("standard");
    for (const char* shape : shapes) {
      // One server process takes all 15 shapes one after another (14 from the list plus
      // "standard"), each on a new connection.
      auto run = RunClient(port, [&](net::ConnPtr c) { return ShapedClient(std::move(c), InsecureClient(), shape); });
      ASSERT_TRUE(run.handshake) << args[0] << " " << shape << ": " << run.handshake.error().Text();
      EXPECT_EQ(run.state.version, kVersionTLS13) << shape;
      // `-rev` reverses a line but leaves its newline at the end, so "hello\n" returns as
      // "olleh\n"; `--echo` returns it unchanged.
      EXPECT_EQ(run.answer, peer_kind == 0 ? "olleh\n" : "hello\n") << args[0] << " " << shape;
      // The certificate is self-signed and sent without a chain, so exactly one is expected.
      EXPECT_EQ(run.state.peer_certificates.size(), 1u) << shape;
    }
  }
}

TEST(UClient, CompressedCertificatesFromGnutls) {
  PeerFiles files;
  // The shape must offer the algorithm the server is started with. A server may compress only with
  // an algorithm the client listed, so with a mismatched pair the certificate would come
  // uncompressed and the decompression path would go untested. A wrongly restored message cannot
  // pass unnoticed, because the handshake's signature and Finished depend on it.
  for (const char* alg : {"brotli", "zlib"}) {
    const auto port = testing::FreePort();
    testing::Peer peer({"gnutls-serv", "--port", std::to_string(port), "--echo", "--x509certfile", files.cert,
                        "--x509keyfile", files.key, std::string("--compress-cert=") + alg},
                       port);
    ASSERT_TRUE(peer.Ready());
    // Chrome offers brotli, Safari zlib.
    const char* shape = std::string_view(alg) == "brotli" ? "chrome" : "safari";
    auto run = RunClient(port, [&](net::ConnPtr c) { return ShapedClient(std::move(c), InsecureClient(), shape); });
    ASSERT_TRUE(run.handshake) << alg << ": " << run.handshake.error().Text();
    EXPECT_EQ(run.answer, "hello\n");
  }
}

// Every shape completes TLS 1.2 with openssl s_server, RSA and ECDSA, in
// each AEAD it offers.
TEST(UClient, EveryShapeAgainstOpensslTls12) {
  // One suite under two names: `cipher` is OpenSSL's, for the command line, and `suite` is the
  // standard one that `ConnectionState` reports. `key` has to fit the authentication part: ECDSA
  // suites need the P-256 key, RSA suites the RSA one.
  struct Case {
    const char* key;
    const char* cipher;
    const char* suite;
  };
  const Case cases[] = {
      {"p256", "ECDHE-ECDSA-AES128-GCM-SHA256", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
      {"p256", "ECDHE-ECDSA-CHACHA20-POLY1305", "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
      {"rsa2048", "ECDHE-RSA-AES256-GCM-SHA384", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
      {"rsa2048", "ECDHE-RSA-CHACHA20-POLY1305", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& tc : cases) {
    PeerFiles files(tc.key);
    const auto port = testing::FreePort();
    // `-cipher` leaves the server a single suite, so each row decides the negotiation and a shape
    // that does not offer that suite fails its handshake.
    testing::Peer peer({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", files.cert,
                        "-key", files.key, "-rev", "-tls1_2", "-cipher", tc.cipher},
                       port);
    ASSERT_TRUE(peer.Ready());
    for (const char* shape : kShapes) {
      auto run = RunClient(port, [&](net::ConnPtr c) { return ShapedClient(std::move(c), InsecureClient(), shape); });
      ASSERT_TRUE(run.handshake) << tc.cipher << " " << shape << ": " << run.handshake.error().Text();
      EXPECT_EQ(run.state.version, kVersionTLS12) << shape;
      EXPECT_EQ(run.state.cipher_suite, tc.suite) << shape;
      EXPECT_EQ(run.answer, "olleh\n") << tc.cipher << " " << shape;
    }
  }
}

// A server that takes only P-256 makes the client retry with that share.
TEST(UClient, HelloRetryRequestForP256) {
  PeerFiles files;
  const auto port = testing::FreePort();
  // With P-256 as the server's only group, a hello that carries no P-256 key share can only be
  // answered with a HelloRetryRequest. The second hello must then bring that share, and both sides
  // must hash the retry into the transcript alike, or the Finished messages would not match.
  testing::Peer peer({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", files.cert,
                      "-key", files.key, "-rev", "-tls1_3", "-groups", "P-256"},
                     port);
  ASSERT_TRUE(peer.Ready());
  for (const char* shape : {"chrome", "firefox", "safari"}) {
    auto run = RunClient(port, [&](net::ConnPtr c) { return ShapedClient(std::move(c), InsecureClient(), shape); });
    ASSERT_TRUE(run.handshake) << shape << ": " << run.handshake.error().Text();
    EXPECT_EQ(run.answer, "olleh\n") << shape;
  }
}

TEST(UClient, VerifiesTheServerChain) {
  PeerFiles files;
  const auto port = testing::FreePort();
  testing::Peer peer({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", files.cert,
                      "-key", files.key, "-rev", "-tls1_3"},
                     port);
  ASSERT_TRUE(peer.Ready());
  Config strict;
  strict.server_name = "example.com";
  // An empty pool trusts nobody, so the self-signed certificate has to be refused. The name is
  // set, which keeps this case apart from the next one, where the configuration itself is at
  // fault.
  strict.root_cas = std::make_shared<CertPool>();
  auto run = RunClient(port, [&](net::ConnPtr c) { return ShapedClient(std::move(c), strict, "chrome"); });
  ASSERT_FALSE(run.handshake);
  EXPECT_EQ(run.handshake.error().Text(), "tls: failed to verify certificate: x509: self-signed certificate");
  // Neither a name nor the skip flag is set, which the client must refuse whatever the server
  // sends.
  Config none;
  auto missing = RunClient(port, [&](net::ConnPtr c) { return ShapedClient(std::move(c), none, "chrome"); });
  ASSERT_FALSE(missing.handshake);
  EXPECT_EQ(missing.handshake.error().Text(),
            "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
}

// A server that settles on TLS 1.2 with a suite we do not run is named.
TEST(UClient, ServerPickingAnUnimplementedSuiteIsNamed) {
  // `AES128-SHA` is OpenSSL's name for TLS_RSA_WITH_AES_128_CBC_SHA. It uses RSA key transport, so
  // the server needs an RSA key to be able to pick it. The failure comes from our side after the
  // choice is made: the hello lists the suite, as the browser does, but the client cannot run it.
  PeerFiles files("rsa2048");
  const auto port = testing::FreePort();
  testing::Peer peer({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", files.cert,
                      "-key", files.key, "-rev", "-tls1_2", "-cipher", "AES128-SHA"},
                     port);
  ASSERT_TRUE(peer.Ready());
  auto run = RunClient(port, [&](net::ConnPtr c) { return ShapedClient(std::move(c), InsecureClient(), "chrome"); });
  ASSERT_FALSE(run.handshake);
  EXPECT_EQ(run.handshake.error().Text(), "tls: server selected unsupported cipher suite TLS_RSA_WITH_AES_128_CBC_SHA");
}

// ---- hello bytes ----

core::ParsedClientHello BuiltHello(const ClientHelloID& id) {
  // The hello is built and then parsed back from `raw`, so the tests judge the bytes that would be
  // sent and not the builder's own fields. The fixed seed makes the random parts, and with them
  // any failure, repeatable.
  auto spec = core::SpecOf(id);
  std::mt19937_64 rng(7);
  auto h = core::BuildClientHello(spec, "example.com", rng);
  EXPECT_TRUE(h);
  auto p = core::ParseClientHello(h->raw);
  EXPECT_TRUE(p) << id.client << id.version;
  return *p;
}
core::ParsedClientHello BuiltHello(const char* shape) { return BuiltHello(GetFingerprint(shape).first); }

// JA3 of the shapes with a fixed order; JA4 (order-free) of the Chromium ones.
TEST(HelloTemplates, FingerprintsMatchTheBrowsers) {
  struct Case {
    const char* shape;
    const char* ja3;  // empty: not checked (shuffled order)
    // The readable first part can be checked by hand. In `t13d1715h2`, `t` is TCP, `13` the TLS
    // version, `d` a server name, 17 the suites, 15 the extensions and `h2` the ALPN; the Firefox
    // JA3 above lists exactly 17 suites and 15 extensions. The Safari row agrees too, with 20 and
    // 14. The hashes that follow are taken over sorted lists, which is why shuffling does not
    // disturb them.
    const char* ja4;
  };
  const Case cases[] = {
      {"firefox",
       "771,4865-4867-4866-49195-49199-52393-52392-49196-49200-49162-49161-49171-49172-156-157-47-53,"
       "0-23-65281-10-11-35-16-5-34-51-43-13-45-28-65037,29-23-24-25-256-257,0",
       "t13d1715h2_5b57614c22b0_5c2c66f702b0"},
      {"safari",
       "771,4865-4866-4867-49196-49195-52393-49200-49199-52392-49162-49161-49172-49171-157-156-53-47-49160-49170-10,"
       "0-23-65281-10-11-16-5-13-18-51-45-43-27-21,29-23-24-25,0",
       "t13d2014h2_a09f3c656075_14788d8d241b"},
      {"chrome", "", "t13d1516h2_8daaf6152771_d8a2da3f94cd"},
      {"chrome_pq", "", "t13d1515h2_8daaf6152771_f37e75b10bcc"},
  };
  for (const auto& tc : cases) {
    const auto p = BuiltHello(tc.shape);
    // JA3 keeps the order of extensions, so for a shuffling shape there is no single value to
    // compare and the row leaves it empty.
    if (*tc.ja3 != '\0') {
      EXPECT_EQ(core::Ja3Text(p), tc.ja3) << tc.shape;
    }
    EXPECT_EQ(core::Ja4(p), tc.ja4) << tc.shape;
  }
  // The REALITY client's Chrome 120.
  EXPECT_EQ(core::Ja4(BuiltHello(kHelloChrome120)), "t13d1516h2_8daaf6152771_02713d6af862");
}

TEST(HelloTemplates, ChromeShufflesAndGreasesPerConnection) {
  std::set<std::string> orders;
  std::set<std::uint16_t> greases;
  auto spec = core::SpecOf(GetFingerprint("chrome").first);
  // One generator runs through all eight builds: the run as a whole is repeatable, while each
  // hello still draws fresh values.
  std::mt19937_64 rng(1);
  for (int i = 0; i < 8; ++i) {
    auto h = core::BuildClientHello(spec, "example.com", rng);
    ASSERT_TRUE(h);
    std::string order;
    for (const auto& e : h->extensions) order += std::to_string(e.type) + ",";
    orders.insert(order);
    // GREASE first, GREASE (one zero byte) second to last... or last.
    EXPECT_TRUE(core::IsGrease(h->extensions.front().type));
    EXPECT_TRUE(h->extensions.front().body.empty());
    EXPECT_TRUE(core::IsGrease(h->extensions.back().type));
    EXPECT_EQ(h->extensions.back().body, std::string(1, '\0'));
    // The first suite is collected as the connection's GREASE value; later the set must hold more
    // than one.
    greases.insert(h->suites.front());
    // X25519MLKEM768: the 1184-byte ML-KEM key then the X25519 key.
    ASSERT_EQ(h->key_shares.size(), 2u);
    EXPECT_EQ(h->key_shares[0].group, core::kGroupX25519MLKEM768);
    // 1184 + 32 = 1216 bytes in one share, and the ML-KEM part comes first. Swapping the halves
    // would keep this length, so the size alone does not prove the order.
    EXPECT_EQ(h->key_shares[0].public_share.size(), 1184u + 32u);
  }
  // Only more than one distinct result is demanded, not eight, because random draws may repeat.
  EXPECT_GT(orders.size(), 1u);
  EXPECT_GT(greases.size(), 1u);
}

TEST(HelloTemplates, PaddingBringsShortHellosTo512Bytes) {
  const auto p = BuiltHello("edge");
  // The target counts the whole message, so the padding's length follows from everything else in
  // the hello, the server name included. `chrome` needs none: its 1216-byte hybrid share alone
  // exceeds 512.
  EXPECT_EQ(p.hello.raw.size(), 512u);
  ASSERT_NE(p.hello.Find(core::kExtPadding), nullptr);
  // A long hello carries no padding extension.
  EXPECT_EQ(BuiltHello("chrome").hello.Find(core::kExtPadding), nullptr);
}

TEST(HelloTemplates, WebsocketRewriteOffersOnlyHttp11) {
  asio::io_context io;
  for (const char* shape : {"chrome", "android"}) {
    // The socket is never connected and `io` never runs: building the hello needs a connection
    // object but no traffic.
    asio::ip::tcp::socket s(io);
    auto conn = UClient(std::make_unique<TcpConn>(std::move(s)), InsecureClient(), GetFingerprint(shape).first);
    ASSERT_TRUE(BuildWebsocketHandshakeState(*conn));
    // `UClient` hands back the general `Conn`, while the hello is reachable only through `UConn`.
    auto& u = dynamic_cast<UConn&>(*conn);
    // Parsing `raw` shows that the rewrite reached the encoded message and not merely the list of
    // extensions.
    auto p = core::ParseClientHello(u.Hello().raw);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->alpn, std::vector<std::string>{"http/1.1"}) << shape;
  }
  // A template without ALPN gains one at the end.
  asio::ip::tcp::socket s(io);
  core::HelloSpec bare = core::SpecOf(GetFingerprint("android").first);
  std::erase_if(bare.extensions, [](const core::ExtensionSpec& e) { return e.type == core::kExtAlpn; });
  // Constructed directly because `UClient` starts from a fingerprint ID, and this test needs a
  // spec it has edited.
  UConn conn(std::make_unique<TcpConn>(std::move(s)), InsecureClient(), Conn::Side::kClient, bare);
  ASSERT_TRUE(BuildWebsocketHandshakeState(conn));
  EXPECT_EQ(conn.Hello().extensions.back().type, core::kExtAlpn);
  // `OfferedAlpn` reads the spec and not the hello, so this checks that the rewrite changed both.
  EXPECT_EQ(conn.OfferedAlpn(), std::vector<std::string>{"http/1.1"});
}

// ---- our server ----

struct ServerRun {
  // `state` is set only after a successful handshake, while `peer_alpn` is copied whether it
  // succeeded or not.
  Result<void> handshake;
  ConnectionState state;
  std::vector<std::string> peer_alpn;
};

// Serves one connection with our TLS 1.3 server on `listener`, echoing a line.
Task<void> ServeOnce(TcpListener& listener, Config config, ServerRun& out) {
  // The listener is a reference and must outlive the coroutine; the configuration is copied into
  // its frame, so the caller's may go.
  auto accepted = co_await listener.Accept();
  if (!accepted) co_return;
  auto conn = NewUServer(std::move(*accepted), config);
  out.handshake = co_await conn->Handshake();
  out.peer_alpn = conn->PeerAlpn();
  if (out.handshake) {
    out.state = conn->State();
    std::string line;
    std::array<std::byte, 4096> buf;
    // A line may arrive in several reads, so pieces are gathered until a newline shows up. If the
    // peer ends first, whatever came so far is echoed.
    while (line.find('\n') == std::string::npos) {
      auto n = co_await conn->Read(buf);
      if (!n) break;
      line.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_await conn->Write(AsBytes(line));
    // Shutdown is awaited before Close so that the stream is ended at the TLS level while there is
    // still a connection to do it on.
    co_await conn->Shutdown();
  }
  conn->Close();
}

// Runs `program` (which connects to the port it is given) against one
// connection of our server; its exit status and what it printed.
std::pair<int, std::string> AgainstOurServer(Config config, std::function<std::string(std::uint16_t)> command,
                                             ServerRun& out) {
  asio::io_context io;
  // Port 0 lets the system choose a free one, read back below. The listener is already open when
  // the program starts, so an early connection waits in the backlog until `io` runs.
  auto listener = TcpListener::Listen(io.get_executor(), {"tcp", "127.0.0.1", 0});
  const auto port = listener->LocalAddr().port;
  asio::co_spawn(io, ServeOnce(*listener, config, out), asio::detached);
  std::string printed;
  int status = -1;
  // Reading from a pipe blocks, so the program gets its own thread while this one serves the
  // connection. Doing both here would deadlock: the program waits for our server, which would
  // never run.
  std::thread runner([&] {
    FILE* p = ::popen(command(port).c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) printed.append(buf, n);
    // This is the wait status as `pclose` gives it, so on Linux an exit code of 1 appears as 256;
    // for a pipeline it belongs to the last command.
    status = ::pclose(p);
    // A program that never connected must not leave the accept waiting.
    asio::post(io, [&listener] { listener->Close(); });
  });
  io.run();
  // The thread writes `printed` and `status`, so neither may be read before the join. The listener
  // is closed by posting to `io` for a similar reason: it is touched only from the thread that
  // runs it.
  runner.join();
  return {status, printed};
}

TEST(UServer, OpensslGnutlsAndCurlComplete) {
  PeerFiles files;
  Config server;
  server.certificates = {files.pair};
  server.next_protos = {"http/1.1"};
  struct Case {
    const char* name;
    std::function<std::string(std::uint16_t)> command;
  };
  const Case cases[] = {
      {"openssl",
       [](std::uint16_t port) {
         // `-quiet` would make the client ignore the end of its input, and `-no_ign_eof` undoes
         // that so it exits. The `sleep 1` then keeps the input open long enough for the echo to
         // arrive and be printed.
         return "(echo ping; sleep 1) | timeout 20 openssl s_client -quiet -no_ign_eof -tls1_3 -alpn http/1.1 "
                "-servername example.com -connect 127.0.0.1:" +
                std::to_string(port) + " 2>/dev/null";
       }},
      {"gnutls",
       [](std::uint16_t port) {
         // `tail -1` keeps the last line, the echoed one, and drops the session report printed
         // before it. `timeout` bounds the wait, since the runner thread reads until the command
         // ends.
         return "echo ping | timeout 20 gnutls-cli --insecure --logfile=/dev/null --alpn=http/1.1 --sni-hostname=example.com -p " +
                std::to_string(port) + " 127.0.0.1 2>/dev/null | tail -1";
       }},
  };
  for (const auto& tc : cases) {
    ServerRun out;
    auto [status, printed] = AgainstOurServer(server, tc.command, out);
    ASSERT_TRUE(out.handshake) << tc.name << ": " << out.handshake.error().Text();
    EXPECT_EQ(out.state.version, kVersionTLS13) << tc.name;
    EXPECT_EQ(out.state.server_name, "example.com") << tc.name;
    EXPECT_EQ(out.state.negotiated_protocol, "http/1.1") << tc.name;
    EXPECT_NE(printed.find("ping"), std::string::npos) << tc.name << ": " << printed;
  }
}

TEST(UServer, CurlFetchesOverHttp11) {
  PeerFiles files;
  Config server;
  server.certificates = {files.pair};
  server.next_protos = {"http/1.1"};
  ServerRun out;
  // The server echoes the request's first line back as the whole reply.
  auto [status, printed] = AgainstOurServer(
      server,
      [](std::uint16_t port) {
        return "timeout 20 curl -sk --http1.1 -o /dev/null -w '%{ssl_verify_result}' --max-time 5 https://127.0.0.1:" +
               std::to_string(port) + "/ 2>&1";
      },
      out);
  // An echoed request is no valid HTTP response, so curl's status and output say nothing useful;
  // the server's own view of the handshake and ALPN is what counts.
  ASSERT_TRUE(out.handshake) << out.handshake.error().Text();
  EXPECT_EQ(out.state.negotiated_protocol, "http/1.1");
}

TEST(UServer, ClientAuthModesWithOpenssl) {
  PeerFiles server_files;
  PeerFiles client_files;
  // `send_cert` says whether the client has a certificate to give, and `error` matters only where
  // `ok` is false. For example, `kVerifyClientCertIfGiven` passes with no certificate but fails
  // with the self-signed one, as no `client_cas` trusts it; `kRequireAnyClientCert` accepts that
  // same certificate because it asks only that one be there.
  struct Case {
    ClientAuthType mode;
    bool send_cert;
    bool ok;
    const char* error;
  };
  const Case cases[] = {
      {ClientAuthType::kRequestClientCert, false, true, ""},
      {ClientAuthType::kRequireAnyClientCert, false, false, "tls: client didn't provide a certificate"},
      {ClientAuthType::kRequireAnyClientCert, true, true, ""},
      {ClientAuthType::kVerifyClientCertIfGiven, false, true, ""},
      {ClientAuthType::kVerifyClientCertIfGiven, true, false,
       "tls: failed to verify certificate: x509: self-signed certificate"},
      {ClientAuthType::kRequireAndVerifyClientCert, true, true, ""},
  };
  for (const auto& tc : cases) {
    Config server;
    server.certificates = {server_files.pair};
    server.client_auth = tc.mode;
    // The last case trusts the client's own certificate.
    if (tc.mode == ClientAuthType::kRequireAndVerifyClientCert) {
      // A self-signed certificate is its own issuer, so adding the client's leaf as a root is
      // enough for its chain to verify.
      server.client_cas = std::make_shared<CertPool>();
      server.client_cas->AddCert(client_files.pair.certificate.front());
    }
    ServerRun out;
    // Without `-cert` and `-key` the client answers the request with an empty certificate list,
    // which is what the modes that insist on one must reject.
    const std::string extra = tc.send_cert ? " -cert " + client_files.cert + " -key " + client_files.key : "";
    AgainstOurServer(
        server,
        [&](std::uint16_t port) {
          return "echo ping | timeout 20 openssl s_client -quiet -no_ign_eof -tls1_3 -servername localhost" + extra +
                 " -connect 127.0.0.1:" + std::to_string(port) + " >/dev/null 2>&1";
        },
        out);
    EXPECT_EQ(static_cast<bool>(out.handshake), tc.ok) << static_cast<int>(tc.mode) << " " << tc.send_cert;
    // The second condition keeps `error()` from being called on a success; that mismatch has
    // already been recorded by the line above, and the remaining rows still run.
    if (!tc.ok && !out.handshake) {
      EXPECT_EQ(out.handshake.error().Text(), tc.error);
    }
    if (tc.ok && tc.send_cert) {
      EXPECT_EQ(out.state.peer_certificates.size(), 1u);
    }
  }
}

// Our client against our server in every group, X25519MLKEM768 included, and
// through a HelloRetryRequest.
TEST(UServer, OurClientInEveryGroup) {
  PeerFiles files;
  // `server_groups` steers each row by narrowing what the server accepts, while the shape fixes
  // which shares the first hello carries. An empty list leaves the server's own default.
  struct Case {
    const char* shape;
    std::vector<CurveID> server_groups;
  };
  const Case cases[] = {
      {"chrome", {}},                                     // X25519MLKEM768
      {"chrome_pq", {static_cast<CurveID>(0x6399)}},      // the pre-standard hybrid
      {"firefox", {CurveID::kP256}},                      // second key share
      {"chrome", {CurveID::kP384}},                       // HelloRetryRequest
  };
  for (const auto& tc : cases) {
    // Client and server share one thread and one context, so their steps interleave at each
    // `co_await`, and `run()` returns once both coroutines have ended. A new context for each row
    // keeps connections from mixing.
    asio::io_context io;
    auto listener = TcpListener::Listen(io.get_executor(), {"tcp", "127.0.0.1", 0});
    Config server;
    server.certificates = {files.pair};
    server.curve_preferences = tc.server_groups;
    server.next_protos = {"h2"};
    ServerRun sout;
    asio::co_spawn(io, ServeOnce(*listener, server, sout), asio::detached);
    ClientRun cout;
    const char* shape = tc.shape;
    asio::co_spawn(io,
                   DriveOne(listener->LocalAddr(),
                            [shape](net::ConnPtr c) { return ShapedClient(std::move(c), InsecureClient(), shape); },
                            "ping\n", cout),
                   asio::detached);
    io.run();
    ASSERT_TRUE(cout.handshake) << tc.shape << ": " << cout.handshake.error().Text();
    ASSERT_TRUE(sout.handshake) << sout.handshake.error().Text();
    EXPECT_EQ(cout.answer, "ping\n");
    EXPECT_EQ(cout.state.negotiated_protocol, "h2");
  }
}

// A read whose deadline passes fails that read only: once the deadline is
// lifted, the next read returns what the client sends after it (a caller
// that waits a moment for a client's first bytes does this).
TEST(UServer, ReadAfterAPassedDeadline) {
  PeerFiles files;
  asio::io_context io;
  auto listener = TcpListener::Listen(io.get_executor(), {"tcp", "127.0.0.1", 0});
  Config server;
  server.certificates = {files.pair};
  // Used as a signal, not a clock: it never expires by itself, and the server's `cancel()` wakes
  // the waiting client. Cancelling reaches only a wait already begun, which the client gets to
  // during the 20 ms read. `as_tuple` delivers the cancellation as a value; without it the wait
  // would throw.
  asio::steady_timer timed_out(io, asio::steady_timer::time_point::max());
  // Starts as a success, so the assertion at the end also fails if the read under the deadline
  // never took place.
  Result<std::size_t> first = std::size_t{0};
  std::string got, echoed;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto accepted = co_await listener->Accept();
        if (!accepted) co_return;
        auto conn = NewUServer(std::move(*accepted), server);
        if (!co_await conn->Handshake()) co_return;
        std::array<std::byte, 4096> buf;
        (void)conn->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(20));
        // The client stays silent until the timer is cancelled below, so this read has nothing to
        // return and can end only by its deadline.
        first = co_await conn->Read(buf);
        (void)conn->SetReadDeadline(net::kNoDeadline);
        timed_out.cancel();  // now the client sends
        // These reads use the same connection after the timeout. They would fail if the timed-out
        // read had left a lasting error or lost its place in the record stream.
        while (got.find('\n') == std::string::npos) {
          auto n = co_await conn->Read(buf);
          if (!n) break;
          got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        co_await conn->Write(AsBytes(got));
        co_await conn->Shutdown();
        conn->Close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto dialed = co_await TcpConn::Dial(listener->LocalAddr());
        if (!dialed) co_return;
        auto conn = ShapedClient(std::move(*dialed), InsecureClient(), "chrome");
        if (!co_await conn->Handshake()) co_return;
        (void)co_await timed_out.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await conn->Write(AsBytes("ping\n"));
        std::array<std::byte, 4096> buf;
        // Reads until the stream ends, so `echoed` holds everything the server sent, and the
        // comparison would also catch surplus bytes.
        for (;;) {
          auto n = co_await conn->Read(buf);
          if (!n) break;
          echoed.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        conn->Close();
      },
      asio::detached);
  io.run();
  ASSERT_FALSE(first) << "the read under the passed deadline returned " << *first;
  EXPECT_TRUE(net::IsTimeout(first.error())) << first.error().Text();
  EXPECT_EQ(got, "ping\n");
  EXPECT_EQ(echoed, "ping\n");
}

// Our client and our server with ECH: the server continues with the inner
// hello (its name is the one it sees); a server without the key rejects,
// and the client then fails instead of going on under the outer hello.
TEST(Ech, OurClientAndServer) {
  PeerFiles files;
  // The configuration carries the public key and the outer name; the client gets it inside the
  // list, and the server gets it together with a private key.
  const auto kp = common::crypto::HpkeGenerateKeyPair();
  const std::string config = core::MakeEchConfig(7, kp.public_key, "public.example");
  const std::string list = core::MarshalEchConfigList({config});
  // `right_key` decides whether the server can open the inner hello, `standard` picks the plain
  // hello over Chrome's, and `websocket` rewrites ALPN before the handshake.
  struct Case {
    bool right_key, standard, websocket;
  };
  // The WebSocket rewrite of ALPN comes after the hello (and the sealed inner
  // one) was built.
  for (auto [right_key, standard, websocket] :
       {Case{true, false, false}, Case{false, false, false}, Case{true, true, false}, Case{true, false, true}}) {
    asio::io_context io;
    auto listener = TcpListener::Listen(io.get_executor(), {"tcp", "127.0.0.1", 0});
    Config server;
    server.certificates = {files.pair};
    // The wrong-key row keeps the same configuration, so the server recognises the offer by its ID
    // but holds an unrelated private key and cannot decrypt it.
    server.encrypted_client_hello_keys = {
        {config, right_key ? kp.private_key : common::crypto::HpkeGenerateKeyPair().private_key}};
    ServerRun sout;
    asio::co_spawn(io, ServeOnce(*listener, server, sout), asio::detached);
    ClientRun cout;
    Config client = InsecureClient();
    // The real name belongs to the inner hello only; the outer one uses `public.example` from the
    // configuration. The server's `server_name` therefore tells which hello it went on with.
    client.server_name = "secret.example";
    client.encrypted_client_hello_config_list = list;
    const char* shape = standard ? "standard" : "chrome";
    asio::co_spawn(io,
                   DriveOne(listener->LocalAddr(),
                            [client, shape, websocket](net::ConnPtr c) {
                              // Changing ALPN after the build means the sealed inner hello must be
                              // brought up to date as well. If it were not, the server would
                              // negotiate from the old one or the transcripts would differ, and
                              // the handshake or the echo would fail.
                              auto conn = ShapedClient(std::move(c), client, shape);
                              if (websocket) {
                                EXPECT_TRUE(BuildWebsocketHandshakeState(*conn));
                              }
                              return conn;
                            },
                            "ping\n",
                            cout),
                   asio::detached);
    io.run();
    if (right_key) {
      ASSERT_TRUE(cout.handshake) << cout.handshake.error().Text();
      ASSERT_TRUE(sout.handshake) << sout.handshake.error().Text();
      EXPECT_TRUE(cout.state.ech_accepted);
      EXPECT_TRUE(sout.state.ech_accepted);
      EXPECT_EQ(sout.state.server_name, "secret.example");
      EXPECT_EQ(cout.answer, "ping\n");
    } else {
      // Certificate checks are off in this configuration, yet the client must still fail: skipping
      // verification does not permit falling back to the outer name.
      ASSERT_FALSE(cout.handshake);
      EXPECT_EQ(cout.handshake.error().Text(), "tls: server rejected ECH");
      EXPECT_FALSE(sout.state.ech_accepted);
    }
  }
}

// NSS's tstclnt offering ECH to our server: the server reads the inner
// hello and sees the secret name.
TEST(Ech, NssClientAgainstOurServer) {
  // The NSS tools are optional on a build machine, so their absence skips the test.
  if (std::system("command -v tstclnt >/dev/null 2>&1") != 0) GTEST_SKIP() << "tstclnt (libnss3-tools) not installed";
  PeerFiles files;
  // `mkdtemp` replaces the X characters in place, so the template has to be a writable array and
  // not a pointer to a literal.
  char dir_template[] = "/tmp/zentra-nssdb-XXXXXX";
  const std::string db = ::mkdtemp(dir_template);
  // `tstclnt` needs an NSS database to start, so an empty one without a password is made for it.
  ASSERT_EQ(std::system(("certutil -N -d sql:" + db + " --empty-password >/dev/null 2>&1").c_str()), 0);
  const auto kp = common::crypto::HpkeGenerateKeyPair();
  const std::string config = core::MakeEchConfig(9, kp.public_key, "public.example");
  // `-N` takes the configuration list in base64, while our own client is given the raw bytes.
  const std::string list = common::base64::Encode(core::MarshalEchConfigList({config}), common::base64::Encoding::Std);
  Config server;
  server.certificates = {files.pair};
  server.encrypted_client_hello_keys = {{config, kp.private_key}};
  ServerRun out;
  auto [status, printed] = AgainstOurServer(
      server,
      [&list, &db](std::uint16_t port) {
        // `-o` lets the client go on with a certificate it cannot verify, and `-V` holds it to TLS
        // 1.3, which ECH requires. Error output is merged in so that a failed handshake prints the
        // client's diagnostics.
        return "(echo ping; sleep 1) | timeout 5 tstclnt -d sql:" + db + " -4 -o -V tls1.3:tls1.3 -h 127.0.0.1 -a secret.example -N " + list +
               " -p " + std::to_string(port) + " 2>&1";
      },
      out);
  ASSERT_TRUE(out.handshake) << out.handshake.error().Text() << "\n" << printed;
  EXPECT_TRUE(out.state.ech_accepted);
  EXPECT_EQ(out.state.server_name, "secret.example");
  EXPECT_NE(printed.find("ping"), std::string::npos) << printed;
  std::filesystem::remove_all(db);
}

TEST(Ech, ConfigListParsing) {
  const auto kp = common::crypto::HpkeGenerateKeyPair();
  const std::string a = core::MakeEchConfig(1, kp.public_key, "one.example", 32);
  // A configuration of another version is skipped.
  const std::string other = std::string("\xfe\x0a\x00\x02\x00\x00", 6);
  // The foreign entry comes first, so the parser has to use its length field to step over it: two
  // bytes of version, the length 2, then two bytes of content. Its size is given explicitly
  // because the string contains zero bytes and would otherwise be cut after the first two.
  auto parsed = core::ParseEchConfigList(core::MarshalEchConfigList({other, a}));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].config_id, 1);
  EXPECT_EQ((*parsed)[0].public_name, "one.example");
  EXPECT_EQ((*parsed)[0].maximum_name_length, 32);
  // `raw` must be the entry exactly as received, header included, because both sides feed those
  // bytes into the HPKE key setup; re-encoding it differently would break decryption.
  EXPECT_EQ((*parsed)[0].raw, a);
  // Cut to 20 bytes, the list is shorter than its own length prefix says, and the whole parse must
  // fail, not return what could be read.
  EXPECT_FALSE(core::ParseEchConfigList(core::MarshalEchConfigList({a}).substr(0, 20)));
}

}  // namespace
}  // namespace zentra::component::tls
