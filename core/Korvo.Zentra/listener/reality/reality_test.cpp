/*
 * Tests REALITY from both ends: fixed vectors for the key, session-id and certificate-proof
 * functions, validation of settings by Builder::Build, and whole connections over loopback with
 * nginx as the decoy. Server accepts on its own loop, passes a connection to Builder::Handshake
 * and echoes what an authenticated client sends, while Ping plays the client and returns the echo
 * or the error. Tests compare that text and then the server's counters, which change on the loop,
 * so some checks must first wait for it. The server's private key is bytes 1 to 32 throughout and
 * kServerPublic is its public half; changing one means changing both.
 */
#include "listener/reality/reality.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "common/base64/base64.h"
#include "common/net/read_full.h"
#include "common/net/socket/tcp_conn.h"
#include "component/tls/hello.h"
#include "component/tls/keyshare.h"
#include "component/tls/reality.h"
#include "listener/reality/reality_testing.h"
#include "testing/bytes.h"
#include "testing/io_loop.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::listener::reality {
namespace {

using namespace std::chrono_literals;
namespace tls = component::tls;
using common::net::socket::TcpConn;
using common::net::socket::TcpListener;
using testing::TheDecoy;
using zentra::testing::B;
using zentra::testing::Hex;
using zentra::testing::Unhex;

// Raw bytes carried in a std::string, the form the tls functions here take. The result may hold
// NUL bytes, so its length must travel with it.
std::string Bin(std::string_view hex) {
  const auto v = Unhex(hex);
  return std::string(v.begin(), v.end());
}
std::string HexOf(std::string_view s) {
  return Hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
// Consecutive byte values that make recognisable test keys: Range(1, 32) is 01 to 20 in hex, and
// Range(200, 32) is c8 to e7.
std::string Range(int from, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(from + i));
  return s;
}

// Computed by testdata/vectors.py (python3-cryptography).
constexpr std::string_view kServerPublic = "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c";
// The random in this hello is c8 to e7, the same bytes as Range(200, 32) in the test below. The 32
// session-id bytes after the length byte 20 are zeros, because sealing works over the hello before
// the sealed id is put into it.
constexpr std::string_view kHello =
    "0100004a0303c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e72000000000000000000000000000000000"
    "0000000000000000000000000000000000021301010000050000000100";
constexpr std::string_view kAuthKey = "67a4a2ed7544cc59693aeb00684fdf4c5bc4b07e6ed3a916525d5fe1a0024b2b";
// 1765000000 is 0x6933c340, which stands big-endian in bytes 4 to 7, after 010802 and a zero byte.
// The eight short-id bytes fill the rest of the sixteen.
constexpr std::string_view kPlain = "010802006933c3400123456789abcdef";
// Sealing adds 16 bytes to the 16 of kPlain, so the result fills a 32-byte session id exactly.
constexpr std::string_view kSealed = "7edc42b21ba7761f40ea58638cee51be5b7c506d4c9b1341e34205986604078b";
constexpr std::string_view kEdPublic = "5e423033044f56a13a686799487bcbfa63dd1e39204cec27dd39a26daa615628";
constexpr std::string_view kSignature =
    "4a9f439162b26a371300fb1a9d974368f3347af8d9cd2c952631f7cb1da8bd9fc93df3c4ad2154e52907349f8f2eb859b4a69b64b3713"
    "10ca515107a077348b4";

TEST(RealityVectors, SessionIdAndCertificateProof) {
  const std::string random = Range(200, 32);
  // The test takes the client's side, with private key bytes 101 to 132 against the server's
  // public key. X25519 gives both ends the same secret, so one derivation serves for sealing and
  // opening.
  tls::KeyPtr client = tls::AdoptKey(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(Range(101, 32).data()), 32));
  auto secret = tls::core::Ecdh(client.get(), tls::core::kGroupX25519, Bin(kServerPublic));
  ASSERT_TRUE(secret);
  const std::string key = tls::RealityAuthKey(*secret, random);
  EXPECT_EQ(HexOf(key), kAuthKey);
  const std::array<std::uint8_t, 8> sid{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  const std::string plain = tls::RealitySessionPlain(1765000000, sid);
  EXPECT_EQ(HexOf(plain), kPlain);
  const std::string sealed = tls::RealitySeal(key, random, plain, Bin(kHello));
  EXPECT_EQ(HexOf(sealed), kSealed);
  auto opened = tls::RealityOpen(key, random, sealed, Bin(kHello));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
  // One flipped bit at the end of the hello, far from the session id, must make opening fail: the
  // seal covers the whole message and not just its own plaintext.
  std::string other = Bin(kHello);
  other.back() ^= 1;
  EXPECT_FALSE(tls::RealityOpen(key, random, sealed, other));
  // The proof is computed from the auth key and the given public key alone, with no random input,
  // so it can be held against a constant.
  EXPECT_EQ(HexOf(tls::RealityCertSignature(key, Bin(kEdPublic))), kSignature);
}

// Unpadded URL-alphabet base64 of bytes 1 to 32, which makes 43 characters. The settings cases
// below spoil this text in one way at a time.
const std::string kPrivateKey = common::base64::Encode(Range(1, 32), common::base64::Encoding::RawURL);

// Build wants a dialer even though the settings test never starts a handshake. If one were
// started, this would answer with an error and not touch the network.
DialFunc NoDial() {
  return [](const std::string&) -> Task<Result<net::ConnPtr>> { co_return Fail(Error("no dial")); };
}

// Checks which keys and short ids Build accepts, and the exact wording of its refusals.
TEST(RealitySettings, Texts) {
  struct Case {
    std::string name;
    std::string key;
    std::vector<std::string> short_ids;
    std::string error;  // empty: builds; a trailing '*' matches a prefix
  };
  // A short id holds at most eight bytes. Sixteen digits fit, eighteen decode to nine bytes and
  // are refused as invalid, and seventeen already fail in decoding because the count is odd. The
  // index in the text counts from zero, so "zz" in second place is short_id[1]. A '+' belongs to
  // the standard base64 alphabet and not to the URL one.
  const Case cases[] = {
      {"sixteen digits", kPrivateKey, {"0123456789abcdef"}, ""},
      {"two digits and the empty id", kPrivateKey, {"ab", ""}, ""},
      {"seventeen digits", kPrivateKey, {"0123456789abcdef0"},
       "decode short_id[0] '0123456789abcdef0': encoding/hex: odd length hex string"},
      {"eighteen digits", kPrivateKey, {"0123456789abcdef01"}, "invalid short_id[0]: 0123456789abcdef01"},
      {"not hex, second entry", kPrivateKey, {"ab", "zz"}, "decode short_id[1] 'zz': encoding/hex: invalid byte: U+007A 'z'"},
      {"padded key", kPrivateKey + "=", {}, "decode private key: *"},
      {"standard alphabet", "+" + kPrivateKey.substr(1), {}, "decode private key: *"},
      {"31 bytes", common::base64::Encode(Range(1, 31), common::base64::Encoding::RawURL), {}, "invalid private key"},
      {"33 bytes", common::base64::Encode(Range(1, 33), common::base64::Encoding::RawURL), {}, "invalid private key"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Dest = "127.0.0.1:1";
    cfg.PrivateKey = c.key;
    cfg.ShortID = c.short_ids;
    auto b = Builder::Build(cfg, NoDial());
    if (c.error.empty()) {
      // The streamed message is evaluated only if the expectation fails, so b.error() is not
      // called on a good result.
      EXPECT_TRUE(b) << c.name << ": " << b.error().Text();
    } else if (c.error.back() == '*') {
      ASSERT_FALSE(b) << c.name;
      // Cuts off the '*' before comparing, so "decode private key: *" asks for the prefix "decode
      // private key: ". The decoder's own wording stays free, but its error must still be kept as
      // a cause.
      EXPECT_TRUE(b.error().Text().starts_with(c.error.substr(0, c.error.size() - 1))) << b.error().Text();
      EXPECT_FALSE(b.error().Causes().empty()) << c.name;
    } else {
      ASSERT_FALSE(b) << c.name;
      EXPECT_EQ(b.error().Text(), c.error) << c.name;
    }
  }
}

// Counts the attempt before dialling, so a failed dial counts too. The address is taken by value
// because a coroutine keeps its parameters in its frame, while a reference could outlive the
// caller's string.
Task<Result<net::ConnPtr>> DialDecoy(std::string address, std::atomic<int>* dials) {
  ++*dials;
  const auto colon = address.rfind(':');
  const net::Addr to{"tcp", address.substr(0, colon), static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))};
  auto c = co_await TcpConn::Dial(to);
  if (!c) co_return Fail(c.error());
  co_return net::ConnPtr(std::move(*c));
}

// A task, so that ~Server can have the listener closed through the loop that is using it.
Task<void> CloseListener(TcpListener* l) {
  l->Close();
  co_return;
}

// The REALITY server on a loopback port with nginx as its decoy; every
// handshake that succeeds echoes what the client sends.
struct Server {
  zentra::testing::IoLoop loop;
  std::shared_ptr<Builder> builder;
  std::optional<TcpListener> listener;
  net::Addr at;
  // Guards `failures`, which Serve appends to on the loop while a test polls it.
  std::mutex mu;
  std::vector<std::string> failures;
  // Counts handshakes that succeeded, not TCP connections accepted.
  std::atomic<int> accepted{0};
  // Counts calls of DialDecoy. An injected fault throws before that call and is not included.
  std::atomic<int> dials{0};
  std::atomic<int> serving{0};  // accepted connections whose Serve has not returned
  std::atomic<int> faults{0};   // decoy dials still to throw

  // Replaces any Dest in the settings with the decoy's address. The builder and the listener must
  // both exist before Accept is spawned, since its coroutine uses them through `this`.
  explicit Server(Config cfg) {
    cfg.Dest = TheDecoy().Address();
    auto* self = this;
    // This lambda is not a coroutine, so an injected fault is thrown by the call itself, before
    // there is a Task to await.
    auto b = Builder::Build(cfg, [self](const std::string& address) -> Task<Result<net::ConnPtr>> {
      if (self->faults.load() > 0) {
        --self->faults;
        throw std::runtime_error("decoy dial fault");
      }
      return DialDecoy(address, &self->dials);
    });
    EXPECT_TRUE(b);
    builder = std::move(*b);
    // Port 0 lets the system choose a free port; LocalAddr then tells which one clients must dial.
    auto l = TcpListener::Listen(loop.io.get_executor(), {"tcp", "127.0.0.1", 0});
    listener.emplace(std::move(*l));
    at = listener->LocalAddr();
    asio::co_spawn(loop.io, Accept(), asio::detached);
  }
  // A connection relayed to the decoy may still be served: its end writes
  // `failures`, which goes before the loop does.
  ~Server() {
    // Closing comes first: it ends Accept, so `serving` can no longer rise while the wait below
    // watches it fall to zero.
    loop.Run(CloseListener(&*listener));
    (void)zentra::testing::WaitUntil([this] { return serving.load() == 0; });
  }
  Task<void> Accept() {
    for (;;) {
      auto c = co_await listener->Accept();
      if (!c) co_return;
      // Raised before the spawn, so there is no moment when an accepted connection is missing from
      // the count that ~Server waits on.
      ++serving;
      asio::co_spawn(loop.io, Serve(std::move(*c)), asio::detached);
    }
  }
  Task<void> Serve(net::ConnPtr raw) {
    // Lowers the count on every way out of Serve, an exception included. As the first local it is
    // destroyed last, so once the count is zero the failure text has been written and the buffer
    // is gone.
    struct Done {
      std::atomic<int>& n;
      ~Done() { --n; }
    } done{serving};
    auto c = co_await builder->Handshake(std::move(raw));
    if (!c) {
      std::lock_guard lock(mu);
      failures.push_back(c.error().Text());
      co_return;
    }
    ++accepted;
    std::vector<std::byte> buf(4096);
    for (;;) {
      auto n = co_await (*c)->Read(buf);
      if (!n) break;
      if (!co_await (*c)->Write(std::span(buf.data(), *n))) break;
    }
    (void)(*c)->Close();
  }
};

// Copies as many short-id bytes as it is given: "ab" sets the first one, and the other seven keep
// their initial value. The padded short-id case relies on that value being zero.
tls::RealityConfig ClientConfig(std::string_view short_id_hex, bool mlkem) {
  tls::RealityConfig cfg;
  const std::string pub = Bin(kServerPublic);
  std::copy(pub.begin(), pub.end(), cfg.PublicKey.begin());
  const auto sid = Unhex(short_id_hex);
  std::copy(sid.begin(), sid.end(), cfg.ShortID.begin());
  cfg.SupportX25519MLKEM768 = mlkem;
  return cfg;
}

// Trusting the test CA lets the decoy's genuine certificate verify, so a client that ends up at
// the decoy is not stopped by an unknown issuer.
tls::CertPoolPtr DecoyRoots() {
  auto pool = std::make_shared<tls::CertPool>();
  pool->AppendCertsFromPEM(TheDecoy().Ca());
  return pool;
}

// A REALITY client round trip: the echo of "ping", or the handshake's error.
Task<Result<std::string>> Ping(net::Addr at, std::string sni, tls::RealityConfig cfg) {
  auto c = co_await TcpConn::Dial(at);
  if (!c) co_return Fail(c.error());
  tls::Config s;
  s.server_name = sni;
  s.root_cas = DecoyRoots();
  auto r = co_await tls::GetRealityConn(std::move(*c), tls::kHelloChrome133, s, cfg);
  if (!r) co_return Fail(r.error());
  if (auto w = co_await (*r)->Write(B("ping")); !w) co_return Fail(w.error());
  // The echo may arrive in pieces, so ReadFull waits until all four bytes are there.
  std::vector<std::byte> got(4);
  if (auto rd = co_await common::net::ReadFull(**r, got); !rd) co_return Fail(rd.error());
  (void)(*r)->Close();
  co_return zentra::testing::Text(got);
}

// Checks once for the suite that nginx is up, and gives each test its own copy of the settings to
// alter.
class RealityServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(TheDecoy().peer->Ready()) << "nginx did not start";
    // The fallback request needs no pause in tests.
    tls::SetRealityFallbackHooks({nullptr, [](std::chrono::seconds) -> Task<void> { co_return; }});
  }
  static Config Settings() {
    Config cfg;
    cfg.PrivateKey = kPrivateKey;
    // One id of the full eight bytes and one of a single byte, which a client sends padded with
    // zeros.
    cfg.ShortID = {"0123456789abcdef", "ab"};
    cfg.ServerNames = {"www.example.test"};
    // The unit is the microsecond, so the 120 seconds of the "stale time" case are twice the
    // allowed difference.
    cfg.MaxTimeDifference = 60'000'000;  // one minute
    return cfg;
  }
};

// Runs a fresh Server for each case, so its counters start at zero. The refused cases each change
// one thing from a good one: the last digit of the short id, the server name, or the server's
// clock.
TEST_F(RealityServerTest, ClientsWithAndWithoutTheKey) {
  struct Case {
    std::string name;
    std::string sni;
    std::string short_id;
    bool mlkem;
    std::chrono::seconds skew;  // of the server's clock
    std::string want;           // the echo, or the client's error
  };
  const Case cases[] = {
      {"X25519", "www.example.test", "0123456789abcdef", false, 0s, "ping"},
      {"X25519MLKEM768", "www.example.test", "0123456789abcdef", true, 0s, "ping"},
      {"short id padded with zeros", "www.example.test", "ab", false, 0s, "ping"},
      {"wrong short id", "www.example.test", "0123456789abcdee", false, 0s, "REALITY authentication failed"},
      {"name not in the set", "other.example.test", "0123456789abcdef", false, 0s, "REALITY authentication failed"},
      {"stale time", "www.example.test", "0123456789abcdef", true, 120s, "REALITY authentication failed"},
  };
  for (const auto& c : cases) {
    Server server(Settings());
    // Moves the server's clock alone and must be set before the client connects, since the
    // handshake reads it.
    server.builder->Now = [skew = c.skew] { return std::chrono::system_clock::now() + skew; };
    auto r = server.loop.Run(Ping(server.at, c.sni, ClientConfig(c.short_id, c.mlkem)));
    EXPECT_EQ(r ? *r : r.error().Text(), c.want) << c.name;
    const bool ok = c.want == "ping";
    // A refused client gets its error before the server has finished with the connection. Waiting
    // for the failure text makes the check of `accepted` below look at a final value.
    if (!ok)
      (void)zentra::testing::WaitUntil([&] {
        std::lock_guard lock(server.mu);
        return !server.failures.empty();
      });
    EXPECT_EQ(server.accepted.load(), ok ? 1 : 0) << c.name;
    // The decoy is dialled once in every case, also when the client holds the right key.
    EXPECT_EQ(server.dials.load(), 1) << c.name;
  }
}

// A fault inside one handshake is logged with its stack and closes that
// connection; the next client is served as usual.
TEST_F(RealityServerTest, FaultInAHandshakeLosesThatConnectionOnly) {
  zentra::testing::LogCapture logs;
  Server server(Settings());
  server.faults = 1;
  auto failed = server.loop.Run(Ping(server.at, "www.example.test", ClientConfig("0123456789abcdef", false)));
  EXPECT_FALSE(failed);
  // The log line writes the message's line break as "\n"; the stack follows.
  const std::string line = "reality server panic: decoy dial fault\\n";
  ASSERT_TRUE(logs.WaitFor(line)) << logs.All();
  const std::string all = logs.All();
  // The first character after the escaped line break. A closing quote there would mean that the
  // message ended without a stack.
  const auto at = all.find(line) + line.size();
  EXPECT_TRUE(at < all.size() && all[at] != '"') << "no stack after the fault: " << all;
  auto served = server.loop.Run(Ping(server.at, "www.example.test", ClientConfig("0123456789abcdef", false)));
  ASSERT_TRUE(served) << served.error().Text();
  EXPECT_EQ(*served, "ping");
}

TEST_F(RealityServerTest, AuthenticatedFlightFollowsTheDecoy) {
  zentra::testing::LogCapture logs;
  log::SetLevel(log::LogLevel::Debug);
  Server server(Settings());
  auto r = server.loop.Run(Ping(server.at, "www.example.test", ClientConfig("0123456789abcdef", true)));
  // Put back before the assertions, because a failing ASSERT_TRUE returns at once and would leave
  // later tests at debug level.
  log::SetLevel(log::LogLevel::Info);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(logs.Has("REALITY Authentication: true")) << logs.All();
  // nginx answers in X25519 with AES-128-GCM; its whole encrypted flight was
  // read: EncryptedExtensions, Certificate, CertificateVerify and Finished.
  EXPECT_TRUE(std::regex_search(logs.All(), std::regex("decoy chose suite 0x1301, group 0x001d; its flight had 4 encrypted records")))
      << logs.All();
}

// Uses ordinary TLS clients against the REALITY port: both must see the decoy's certificate and
// page, and the server must count none of them as accepted.
TEST_F(RealityServerTest, ProbesWithoutTheKeySeeTheDecoy) {
  Server server(Settings());
  const std::string port = std::to_string(server.at.port);
  // The piped echo ends s_client's input so that it exits after the handshake, and the timeout
  // bounds a hang. Return code 0 under the test CA shows that the decoy's own certificate came
  // through.
  const auto probe = zentra::testing::Shell("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + port +
                                            " -servername www.example.test -CAfile " + TheDecoy().CaPath() + " 2>&1");
  EXPECT_NE(probe.find("CN = www.example.test"), std::string::npos) << probe;
  EXPECT_NE(probe.find("Verify return code: 0 (ok)"), std::string::npos) << probe;
  const auto page = zentra::testing::Curl("--resolve www.example.test:" + port + ":127.0.0.1 --cacert " +
                                          TheDecoy().CaPath() + " https://www.example.test:" + port + "/");
  EXPECT_EQ(page.output, TheDecoy().page);
  EXPECT_EQ(server.accepted.load(), 0);
  // A client that never speaks still costs one decoy connection.
  zentra::testing::IoLoop loop;
  auto silent = loop.Run([](net::Addr at) -> Task<Result<net::ConnPtr>> {
    auto c = co_await TcpConn::Dial(at);
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(std::move(*c));
  }(server.at));
  ASSERT_TRUE(silent);
  (void)zentra::testing::WaitUntil([&] { return server.dials.load() >= 3; });
  // One dial each for openssl, curl and the silent client. The wait stops at three or more, and
  // this check then rejects a surplus.
  EXPECT_EQ(server.dials.load(), 3);
  // Closes and destroys the connection in a task on the loop it was dialled from.
  loop.Run([](net::ConnPtr c) -> Task<void> {
    (void)c->Close();
    co_return;
  }(std::move(*silent)));
}

// An empty name set matches no name rather than any name: a client with a good key and short id is
// still sent to the decoy.
TEST_F(RealityServerTest, NoServerNamesRelaysEveryone) {
  auto cfg = Settings();
  cfg.ServerNames.clear();
  Server server(cfg);
  auto r = server.loop.Run(Ping(server.at, "www.example.test", ClientConfig("0123456789abcdef", false)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "REALITY authentication failed");
  EXPECT_EQ(server.accepted.load(), 0);
}

// Connects straight to nginx with no REALITY server between, so the certificate carries no proof.
// The client must report failure and also send one request that looks like a browser's.
TEST_F(RealityServerTest, ClientAgainstTheSiteSendsOneBrowserRequest) {
  // The decoy and its log are shared by the whole program; the length so far marks where this
  // test's own lines begin.
  const auto before = TheDecoy().AccessLog();
  zentra::testing::IoLoop loop;
  const auto hp = TheDecoy().port;
  auto r = loop.Run(Ping({"tcp", "127.0.0.1", hp}, "www.example.test", ClientConfig("0123456789abcdef", false)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "REALITY authentication failed");
  std::string added;
  (void)zentra::testing::WaitUntil(
      [&] {
        added = TheDecoy().AccessLog().substr(before.size());
        return !added.empty();
      },
      zentra::testing::kWaitTimeout, 20ms);
  // The fields follow the decoy's log format: request, protocol, cookie, user agent. regex_match
  // has to cover all the added text, so a second request logged by then would fail it.
  EXPECT_TRUE(std::regex_match(added, std::regex("GET / HTTP/2\\.0\\|HTTP/2\\.0\\|padding=0{30,61}\\|Chrome\n")))
      << added;
}

// What a REALITY client puts on the wire, read by a plain listener.
Task<Result<std::string>> FirstHello(tls::RealityConfig cfg) {
  auto ex = co_await asio::this_coro::executor;
  auto l = TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0});
  if (!l) co_return Fail(l.error());
  const auto at = l->LocalAddr();
  // The address and settings are parameters and not captures: the lambda object dies at the end of
  // this statement while the coroutine runs on, and parameters are kept in its frame.
  asio::co_spawn(ex, [](net::Addr at, tls::RealityConfig cfg) -> Task<void> {
    auto c = co_await TcpConn::Dial(at);
    if (!c) co_return;
    tls::Config s;
    s.server_name = "www.example.test";
    (void)co_await tls::GetRealityConn(std::move(*c), tls::kHelloChrome133, s, cfg);
  }(at, cfg), asio::detached);
  auto c = co_await l->Accept();
  if (!c) co_return Fail(c.error());
  std::string got;
  std::vector<std::byte> buf(4096);
  // Bytes 3 and 4 of the record header hold the length, high byte first, so 02 00 means 512. The
  // loop below tests for five bytes first, because this reads them unchecked.
  auto record_len = [&] { return static_cast<std::size_t>(static_cast<std::uint8_t>(got[3]) << 8 | static_cast<std::uint8_t>(got[4])); };
  while (got.size() < 5 || got.size() < 5 + record_len()) {
    auto n = co_await (*c)->Read(buf);
    if (!n) co_return Fail(n.error());
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*c)->Close();
  l->Close();
  // Drops the five-byte record header and anything after the first record, leaving the handshake
  // message that ParseClientHello takes.
  co_return got.substr(5, record_len());
}

// Plays the server by hand: reads the client's first message, derives the secret from its X25519
// share and opens the session id, once with the hybrid group and once without.
TEST(RealityClient, HelloShapeAndSealedSessionId) {
  zentra::testing::IoLoop loop;
  tls::KeyPtr server = tls::AdoptKey(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(Range(1, 32).data()), 32));
  for (bool mlkem : {false, true}) {
    auto hello = loop.Run(FirstHello(ClientConfig("0123456789abcdef", mlkem)));
    ASSERT_TRUE(hello);
    auto parsed = tls::core::ParseClientHello(*hello);
    ASSERT_TRUE(parsed);
    bool hybrid = false;
    std::string x25519;
    for (const auto& [group, share] : parsed->key_shares) {
      if (group == tls::core::kGroupX25519MLKEM768) hybrid = true;
      if (group == tls::core::kGroupX25519) x25519 = share;
    }
    // "Chrome" "133" offers the hybrid share; without the flag it is "Chrome" "120".
    EXPECT_EQ(hybrid, mlkem);
    ASSERT_EQ(x25519.size(), 32u);
    const std::string& sid = parsed->hello.session_id;
    ASSERT_EQ(sid.size(), 32u);
    // The short id must not be visible in the clear to someone reading the hello.
    EXPECT_EQ(sid.find(Bin("0123456789abcdef")), std::string::npos);
    auto secret = tls::core::Ecdh(server.get(), tls::core::kGroupX25519, x25519);
    ASSERT_TRUE(secret);
    std::string zeroed = *hello;
    // The client sealed over a hello whose session id was still zero, so those 32 bytes are zeroed
    // again in place. With the sealed id left in, opening would fail.
    zeroed.replace(tls::kRealitySessionIdOffset, 32, 32, '\0');
    auto plain = tls::RealityOpen(tls::RealityAuthKey(*secret, parsed->hello.random), parsed->hello.random, sid, zeroed);
    ASSERT_TRUE(plain);
    // Bytes 3 to 7 are left out, because the time in bytes 4 to 7 differs from run to run.
    EXPECT_EQ(HexOf(plain->substr(0, 3)), "010802");
    EXPECT_EQ(HexOf(plain->substr(8)), "0123456789abcdef");
  }
}

}  // namespace
}  // namespace zentra::listener::reality
