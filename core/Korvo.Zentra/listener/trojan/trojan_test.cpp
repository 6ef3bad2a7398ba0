// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "listener/trojan/trojan.h"

#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "common/net/socket/tcp_conn.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/core/peer_testing.h"
#include "transport/trojan/trojan.h"
#include "listener/base/server.h"
#include "listener/bridge/direct_testing.h"
#include "listener/stream/stream_testing.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/shell.h"

namespace zentra::listener::trojan {
namespace {

using bridge::testing::DirectTestTunnel;
using zentra::testing::FreePort;
using zentra::testing::Peer;
using zentra::testing::Shell;
using stream::testing::Dnsmasq;
using stream::testing::TheCert;
using stream::testing::Web;

// Used by the server item and by the clients that are meant to get in; WrongPasswordGetsNoByte
// sends something else.
constexpr const char* kPassword = "trojan-server-password";

// One tunnel for all the tests here, never deleted, so no destructor runs at exit while other
// threads may still use it. What it has seen piles up from test to test, which is why a test looks
// at the newest record only.
DirectTestTunnel& TheTunnel() {
  static auto* t = new DirectTestTunnel();
  return *t;
}

// Builds an item that is valid as it stands: TLS with the test certificate and one user. Tests
// that need another set-up change the returned copy, and `ws` stays empty for a carrier without
// WebSocket.
TrojanOption Item(std::uint16_t port, const std::string& ws = "") {
  TrojanOption o;
  o.Base.NameStr = "trojan-in";
  o.Base.Listen = "127.0.0.1";
  o.Base.Port = std::to_string(port);
  // The first name is what the tunnel's record must show as InUser, the second is the password.
  o.Users = std::vector<config::TrojanUser>{{"alice", kPassword}};
  o.Carrier.WsPath = ws;
  o.Carrier.Certificate = TheCert().Crt();
  o.Carrier.PrivateKey = TheCert().Key();
  return o;
}

// Makes the kind and starts it on the shared tunnel. A failure is recorded here and gives nullptr,
// so each caller has to assert on the result before going on; the caller also keeps the pointer
// for as long as the server is needed.
constant::InboundListenerPtr Start(const TrojanOption& o) {
  auto k = NewTrojan(o);
  // gtest evaluates the streamed text only when the check fails, so error() is not touched on a
  // good result.
  EXPECT_TRUE(k) << k.error().Text();
  if (!k) return nullptr;
  auto r = (*k)->Listen(TheTunnel());
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *k : nullptr;
}

// trojan 1.16 in client mode: a SOCKS5 port (with UDP associate) toward our
// server.
struct TrojanClient {
  // Declared ahead of `peer`: members are destroyed in reverse order, so the process object goes
  // before the directory that holds its client.json.
  zentra::testing::TempDir dir;
  std::uint16_t socks = FreePort();
  std::unique_ptr<Peer> peer;
  TrojanClient(std::uint16_t server, const std::string& password) {
    // Certificate and host name checks are off, so the client takes the test certificate whoever
    // signed it.
    const std::string cfg = R"({"run_type":"client","local_addr":"127.0.0.1","local_port":)" +
                            std::to_string(socks) + R"(,"remote_addr":"127.0.0.1","remote_port":)" +
                            std::to_string(server) + R"(,"password":[")" + password +
                            R"("],"log_level":5,"ssl":{"verify":false,"verify_hostname":false,"sni":"localhost"}})";
    peer = std::make_unique<Peer>(std::vector<std::string>{"trojan", "-c", dir.Write("client.json", cfg)}, socks);
  }
  // The start of a curl command; the trailing space lets callers append arguments directly. The 20
  // second limit turns a stalled relay into a failed comparison, and --socks5-hostname leaves name
  // lookup to the proxy side.
  std::string Via() const { return "curl -s -m 20 --socks5-hostname 127.0.0.1:" + std::to_string(socks) + " "; }
};

// v2ray 4.34 with a Trojan outbound over TLS.
struct V2rayClient : stream::testing::V2rayClient {
  // `ws` must be the same path the server item was given, or the two ends disagree on the carrier.
  V2rayClient(std::uint16_t server, const std::string& ws)
      : stream::testing::V2rayClient(
            R"({"protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":)" + std::to_string(server) +
                R"(,"password":")" + kPassword + R"("}]},"streamSettings":)" + stream::testing::V2rayStream(ws, true) +
                "}",
            53) {}
};

TEST(TrojanServer, TrojanClientDownloadsAndUploadsWhole) {
  ASSERT_FALSE(zentra::testing::FindProgram("trojan").empty()) << "trojan missing: run scripts/install-deps.sh";
  auto& web = Web();
  ASSERT_TRUE(web.peer->Ready());
  const auto port = FreePort();
  auto l = Start(Item(port));
  ASSERT_TRUE(l);
  TrojanClient client(port, kPassword);
  ASSERT_TRUE(client.peer->Ready());
  // sha256sum prints 64 hex digits and then a file name; the cut keeps the digits. A failed
  // download hashes to a different sum and so fails here too.
  EXPECT_EQ(Shell(client.Via() + web.Url() + "/big.bin | sha256sum").substr(0, 64), web.sum);
  // The whole reply to the upload is compared, so /up has to answer with the bare digest of what
  // it received.
  EXPECT_EQ(Shell(client.Via() + "-T " + web.file + " " + web.Url() + "/up"), web.sum);
  const auto seen = TheTunnel().Seen();
  ASSERT_FALSE(seen.empty());
  // The last record belongs to the upload just made; its names come from Item.
  EXPECT_EQ(seen.back().Type, constant::Type::TROJAN);
  EXPECT_EQ(seen.back().InName, "trojan-in");
  EXPECT_EQ(seen.back().InUser, "alice");
}

// One association, two DNS servers: each datagram reaches its own frame's
// address, and each answer comes back.
TEST(TrojanServer, TrojanClientUdpReachesEachFramesAddress) {
  ASSERT_FALSE(zentra::testing::FindProgram("trojan").empty());
  Dnsmasq a("10.9.8.7"), b("10.9.8.8");
  ASSERT_TRUE(a.peer->Ready() && b.peer->Ready());
  const auto port = FreePort();
  auto l = Start(Item(port));
  ASSERT_TRUE(l);
  TrojanClient client(port, kPassword);
  ASSERT_TRUE(client.peer->Ready());
  // The script gets the SOCKS port and both DNS ports; its output must hold the two answers in
  // that order, so swapped or lost datagrams change the text.
  EXPECT_EQ(Shell(std::string("python3 ") + ZENTRA_SOCKS_UDP_SCRIPT + " " + std::to_string(client.socks) + " " +
                  std::to_string(a.port) + " " + std::to_string(b.port)),
            "10.9.8.7\n10.9.8.8\n");
  // An empty text is the passing result; otherwise the text shows up in the failure message.
  for (const auto* dns : {&a, &b}) EXPECT_EQ(TheTunnel().CheckUdpTo(dns->port, true), "");
}

TEST(TrojanServer, V2rayOverTlsAndWebsocket) {
  ASSERT_FALSE(zentra::testing::FindProgram("v2ray").empty());
  auto& web = Web();
  ASSERT_TRUE(web.peer->Ready());
  // The same two transfers run first without and then with a WebSocket path. Each round has its
  // own port, listener and client, and the listener is closed before the next round.
  for (const std::string ws : {"", "/tj"}) {
    SCOPED_TRACE(ws);
    const auto port = FreePort();
    auto l = Start(Item(port, ws));
    ASSERT_TRUE(l);
    V2rayClient client(port, ws);
    ASSERT_TRUE(client.peer->Ready());
    EXPECT_EQ(Shell(client.Via() + web.Url() + "/big.bin | sha256sum").substr(0, 64), web.sum);
    EXPECT_EQ(Shell(client.Via() + "-T " + web.file + " " + web.Url() + "/up"), web.sum);
    (void)l->Close();
  }
}

// A wrong password: the connection closes and not one byte comes back.
TEST(TrojanServer, WrongPasswordGetsNoByte) {
  const auto port = FreePort();
  auto l = Start(Item(port));
  ASSERT_TRUE(l);
  const std::string got = Shell(
      "(printf '%056d\\r\\n\\001\\001\\177\\000\\000\\001\\000\\120\\r\\nGET / HTTP/1.0\\r\\n\\r\\n'; sleep 1) | "
      "openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(port) + " 2>/dev/null | wc -c");
  EXPECT_EQ(got, "0\n");
}

TEST(TrojanServer, SmuxSessionsFromGoClient) {
  ASSERT_TRUE(Web().peer->Ready());
  const std::string src = ZENTRA_SMUX_CLIENT_SOURCE;
  const std::string bin = std::string(ZENTRA_SMUX_CLIENT_BUILD) + "/smuxclient";
  // Module mode is off, so imports resolve under GOPATH without a download; the cache stays in the
  // build directory and inherited GOFLAGS are cleared. Compiler messages are folded into the
  // output so that the assertion can show them.
  const auto built = zentra::testing::RunShell("mkdir -p " + std::string(ZENTRA_SMUX_CLIENT_BUILD) + " && cd " + src +
                                               " && GOPATH=/usr/share/gocode GO111MODULE=off GOCACHE=" +
                                               ZENTRA_SMUX_CLIENT_BUILD + "/cache GOFLAGS= go build -o " + bin +
                                               " . 2>&1");
  ASSERT_EQ(built.status, 0) << built.output;
  const auto port = FreePort();
  auto l = Start(Item(port));
  ASSERT_TRUE(l);
  EXPECT_EQ(Shell(bin + " " + std::to_string(port) + " " + kPassword + " " + std::to_string(Web().port)),
            "HTTP/1.1 200 OK\r\nnested closed\n");
}

// The Shadowsocks layer over a whole plain stream (an empty method is
// AES-128-GCM): a client sealing the Trojan request and its payload with the
// same cipher reaches an echo.
TEST(TrojanServer, ShadowsocksLayerOverPlainTcp) {
  const auto port = FreePort();
  auto o = Item(port);
  // Without certificates the Shadowsocks layer alone makes this set-up acceptable; the first case
  // of SetUpRefusals shows the refusal without it.
  o.Carrier.Certificate.clear();
  o.Carrier.PrivateKey.clear();
  // The method is empty on this side while the client below names aes-128-gcm, so the test passes
  // only if both mean the same cipher.
  o.SSOption = {true, "", "layer-password"};
  auto l = Start(o);
  ASSERT_TRUE(l);
  namespace sstest = transport::shadowsocks::sstest;
  const auto payload = sstest::Payload(100000, 3);
  sstest::Bytes back;
  common::net::socket::RunTask([&](auto ex) -> Task<void> {
    sstest::EchoServer echo(ex);
    auto cipher = transport::shadowsocks::core::PickCipher("aes-128-gcm", {}, "layer-password");
    // Checks in this coroutine are EXPECT with an `if` behind them, because a failing ASSERT does
    // a plain return, which a coroutine does not allow.
    EXPECT_TRUE(cipher);
    const common::net::Addr to{"tcp", "127.0.0.1", port};
    auto dial = common::net::socket::TcpConn::Dial(to);
    auto tcp = co_await std::move(dial);
    EXPECT_TRUE(tcp);
    if (cipher && tcp) {
      // The cipher takes over the TCP connection, and the Trojan header is written through it, so
      // the header is sealed along with the payload.
      auto c = (*cipher)->StreamConn(std::move(*tcp));
      auto target = transport::socks5::ParseAddr("127.0.0.1:" + std::to_string(echo.Port()));
      const auto key = transport::trojan::Key(kPassword);
      auto write = transport::trojan::WriteHeader(*c, key, transport::trojan::kCommandTCP, *target);
      auto r = co_await std::move(write);
      EXPECT_TRUE(r);
      auto trip = sstest::RoundTrip(*c, payload);
      back = co_await std::move(trip);
      (void)c->Close();
    }
    // Outside the `if`, so the echo server is stopped after a failed dial as well.
    echo.Stop();
  });
  // Compared as a bool, so a mismatch prints the received size and not 100000 bytes.
  EXPECT_TRUE(back == payload) << back.size();
}

TEST(TrojanServer, SetUpRefusals) {
  struct Case {
    std::function<void(TrojanOption&)> set;
    std::string error;
  };
  const Case cases[] = {
      {[](TrojanOption& o) {
         o.Carrier.Certificate.clear();
         o.Carrier.PrivateKey.clear();
       },
       "disallow using Trojan without both certificates/reality/ss config"},
      {[](TrojanOption& o) { o.SSOption = {true, "aes-128-gcm", ""}; }, "empty password"},
      {[](TrojanOption& o) {
         // Reality replaces the certificate here. The expected error names client-auth, so that
         // check has to report before any complaint about the key "k".
         o.Carrier.Certificate.clear();
         o.Carrier.RealityConfig.PrivateKey = "k";
         o.Carrier.ClientAuthType = "require-any";
       },
       "client-auth is unavailable in reality"},
  };
  for (const auto& c : cases) {
    auto o = Item(FreePort());
    c.set(o);
    // Making the kind succeeds even for a bad item; the refusal comes from Listen.
    auto k = NewTrojan(o);
    ASSERT_TRUE(k);
    auto r = (*k)->Listen(TheTunnel());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace zentra::listener::trojan
