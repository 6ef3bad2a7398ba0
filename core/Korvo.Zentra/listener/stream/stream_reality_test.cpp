// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "adapter/outbound/register.h"
#include "adapter/parser.h"
#include "common/base64/base64.h"
#include "common/net/relay.h"
#include "common/net/socket/tcp_conn.h"
#include "common/value/value.h"
#include "component/tls/reality.h"
#include "listener/bridge/direct_testing.h"
#include "listener/mixed/mixed.h"
#include "listener/reality/reality_testing.h"
#include "listener/sing_vless/sing_vless.h"
#include "listener/sing_vmess/sing_vmess.h"
#include "listener/socks/socks.h"
#include "listener/stream/stream_testing.h"
#include "listener/trojan/trojan.h"
#include "testing/bytes.h"
#include "testing/io_loop.h"
#include "testing/ports.h"
#include "testing/read.h"
#include "testing/shell.h"
#include "transport/socks5/socks5.h"

namespace zentra::listener::stream {
namespace reality_e2e {

using bridge::testing::DirectTestTunnel;
using reality::testing::TheDecoy;
using zentra::testing::FreePort;
using zentra::testing::Shell;
namespace tls = component::tls;

// Runs REALITY inbounds end to end on loopback: clients holding the right key and short id get
// real traffic through, and others see the decoy site. The longest chain goes from curl through a
// plain mixed port and a parsed proxy adapter to a VLESS, VMess or Trojan listener, whose tunnel
// reaches a test web server. Downloads are compared by SHA-256 digest. The tests share one key
// pair and one server configuration, so a change to its server name or short id must be repeated
// in the client settings.
constexpr const char* kRealityUUID = "0c4cf2a8-7bdf-4c1e-8a23-5b9e1d2f6a70";

std::string KeyBytes(int from) {
  std::string s;
  for (int i = 0; i < 32; ++i) s.push_back(static_cast<char>(from + i));
  return s;
}

// The server's X25519 key pair, URL-safe base64.
struct KeyPair {
  std::string priv, pub;
};
// Builds the pair on the first call and returns the same object afterwards. OpenSSL derives the
// public half from the private bytes 0x01 to 0x20, so the two halves cannot drift apart if those
// bytes change.
const KeyPair& Keys() {
  static const KeyPair k = [] {
    const std::string raw = KeyBytes(1);
    tls::KeyPtr key = tls::AdoptKey(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
    std::string pub(32, '\0');
    std::size_t n = pub.size();
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &n);
    return KeyPair{common::base64::Encode(raw, common::base64::Encoding::RawURL),
                   common::base64::Encode(pub, common::base64::Encoding::RawURL)};
  }();
  return k;
}

// Allocated once and never deleted, so a listener can use its reference until the process ends,
// whatever the order in which statics are destroyed.
DirectTestTunnel& DecoyTunnel() {
  static auto* t = new DirectTestTunnel();
  return *t;
}

// A configuration the server accepts as it stands; `ListenerTexts` breaks it one field at a time.
// The short id is 16 hex digits, or 8 bytes, and clients must present the same bytes along with a
// name listed in `ServerNames`.
config::RealityConfig ServerReality() {
  config::RealityConfig r;
  r.Dest = TheDecoy().Address();
  r.PrivateKey = Keys().priv;
  r.ShortID = {"0123456789abcdef"};
  r.ServerNames = {"www.example.test"};
  r.MaxTimeDifference = 60'000'000;
  return r;
}

// Failures are recorded with EXPECT, because ASSERT cannot be used in a function that returns a
// value. Callers must therefore check for null before they use the adapter.
std::shared_ptr<adapter::Proxy> RealityAdapter(const std::string& yaml) {
  adapter::outbound::RegisterProxyTypes();
  auto v = common::value::ParseYAML(yaml);
  EXPECT_TRUE(v);
  auto p = adapter::ParseProxy(*v->Get<common::value::Map>());
  EXPECT_TRUE(p) << p.error().Text();
  return p ? *p : nullptr;
}

// Routes every stream through one proxy adapter, as a rule would.
class ViaProxy final : public constant::Tunnel {
 public:
  explicit ViaProxy(std::shared_ptr<adapter::Proxy> p) : proxy_(std::move(p)) {}
  Task<void> HandleTCPConn(common::net::ConnPtr conn, constant::MetadataPtr m) override {
    // The metadata carries the target asked for at the mixed port. When the adapter's dial fails,
    // the inbound connection is closed, which the probe test sees as status 502.
    auto up = co_await proxy_->Adapter().DialContext(context::Context::Background(), *m);
    if (!up) {
      (void)conn->Close();
      co_return;
    }
    co_await common::net::Relay(*conn, **up);
  }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTable& NatTable() override { std::abort(); }

 private:
  std::shared_ptr<adapter::Proxy> proxy_;
};

// Opens a loopback port without authentication; with `reality` left at its default it is the plain
// entry for curl. The listener hands its connections to `t`, so callers declare the tunnel first,
// which makes it the last of the two to be destroyed.
inbound::ProxyListenerPtr MixedPort(constant::Tunnel& t, std::uint16_t port, config::RealityConfig reality = {}) {
  inbound::AuthServer s;
  s.Listen = "127.0.0.1:" + std::to_string(port);
  s.AuthStore = component::auth::Nil();
  s.RealityConfig = config::RealityServerConfig(reality);
  auto l = mixed::NewWithConfig(s, t, {inbound::WithInName("mixed-in")});
  EXPECT_TRUE(l) << l.error().Text();
  return l ? std::move(*l) : nullptr;
}

// `sha256sum` prints 64 hex digits and then a file name, so the first 64 characters are the digest
// alone. A cut transfer gives another digest and fails the caller's comparison.
std::string ThroughMixed(std::uint16_t port) {
  return Shell("curl -s -m 20 -x http://127.0.0.1:" + std::to_string(port) + " " + testing::Web().Url() +
               "/big.bin | sha256sum").substr(0, 64);
}

// curl → mixed port → our adapter with reality-opts → our server with
// reality-config → web server; with and without the hybrid key share.
TEST(RealityInbounds, CurlThroughMixedPortAndOurAdapters) {
  // Even genuine clients need the decoy, because the REALITY server contacts `Dest` during their
  // handshake too.
  ASSERT_TRUE(TheDecoy().peer->Ready()) << "nginx did not start";
  struct Case {
    std::string name;
    std::function<constant::InboundListenerPtr(std::uint16_t)> start;
    std::string entry;
  };
  auto base = [](auto o, std::uint16_t port) {
    o.Base.NameStr = "in";
    o.Base.Listen = "127.0.0.1";
    o.Base.Port = std::to_string(port);
    o.Carrier.RealityConfig = ServerReality();
    return o;
  };
  // A failure to build or to listen is reported here and becomes null, which the ASSERT in the
  // loop turns into a stop.
  auto listen = [](auto made) -> constant::InboundListenerPtr {
    EXPECT_TRUE(made) << made.error().Text();
    if (!made) return nullptr;
    auto r = (*made)->Listen(DecoyTunnel());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *made : nullptr;
  };
  const std::vector<Case> cases = {
      {"vless",
       [&](std::uint16_t port) {
         sing_vless::VlessOption o;
         o.Users = std::vector<config::VlessUser>{{"u", kRealityUUID, ""}};
         return listen(sing_vless::NewVless(base(o, port)));
       },
       "type: vless, uuid: " + std::string(kRealityUUID) + ", tls: true"},
      {"vmess",
       [&](std::uint16_t port) {
         sing_vmess::VmessOption o;
         o.Users = std::vector<config::VmessUser>{{"u", kRealityUUID, 0}};
         return listen(sing_vmess::NewVmess(base(o, port)));
       },
       "type: vmess, uuid: " + std::string(kRealityUUID) + ", alterId: 0, cipher: auto, tls: true"},
      {"trojan",
       [&](std::uint16_t port) {
         trojan::TrojanOption o;
         o.Users = std::vector<config::TrojanUser>{{"u", "pw"}};
         return listen(trojan::NewTrojan(base(o, port)));
       },
       "type: trojan, password: pw"},
  };
  for (const auto& c : cases) {
    for (const bool mlkem : {false, true}) {
      SCOPED_TRACE(c.name + (mlkem ? " X25519MLKEM768" : " X25519"));
      const auto port = FreePort();
      auto server = c.start(port);
      ASSERT_TRUE(server);
      // One text serves all three adapter types, so the host name is given as both `servername`
      // and `sni`. Name, public key and short id match `ServerReality`, leaving the key share as
      // the only difference between a protocol's two runs.
      auto a = RealityAdapter("{name: a, server: 127.0.0.1, port: " + std::to_string(port) + ", " + c.entry +
                              ", servername: www.example.test, sni: www.example.test, client-fingerprint: chrome,"
                              " reality-opts: {public-key: " + Keys().pub + ", short-id: 0123456789abcdef,"
                              " support-x25519mlkem768: " + (mlkem ? "true" : "false") + "}}");
      ASSERT_TRUE(a);
      ViaProxy via(a);
      const auto mixed_port = FreePort();
      auto mixed = MixedPort(via, mixed_port);
      ASSERT_TRUE(mixed);
      EXPECT_EQ(ThroughMixed(mixed_port), testing::Web().sum);
      mixed->Close();
      (void)server->Close();
    }
  }
}

// Without the key (or with a wrong short id) a client sees only the decoy.
TEST(RealityInbounds, ProbesLandAtTheDecoy) {
  ASSERT_TRUE(TheDecoy().peer->Ready()) << "nginx did not start";
  const auto port = FreePort();
  sing_vless::VlessOption o;
  o.Base.NameStr = "in";
  o.Base.Listen = "127.0.0.1";
  o.Base.Port = std::to_string(port);
  o.Carrier.RealityConfig = ServerReality();
  o.Users = std::vector<config::VlessUser>{{"u", kRealityUUID, ""}};
  auto k = sing_vless::NewVless(o);
  ASSERT_TRUE(k);
  ASSERT_TRUE((*k)->Listen(DecoyTunnel()));
  const std::string p = std::to_string(port);
  // `echo` ends the input, so s_client quits after the handshake. The listener has no certificate
  // configured, so code 0 against the decoy's CA means the chain came from the decoy.
  const auto probe = Shell("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + p +
                           " -servername www.example.test -CAfile " + TheDecoy().CaPath() + " 2>&1");
  EXPECT_NE(probe.find("Verify return code: 0 (ok)"), std::string::npos) << probe;
  // `--resolve` points the decoy's name at the listener while certificate checks stay on. An exact
  // page match shows that requests, not just the handshake, reach the decoy.
  EXPECT_EQ(Shell("curl -s -m 10 --resolve www.example.test:" + p + ":127.0.0.1 --cacert " + TheDecoy().CaPath() +
                  " https://www.example.test:" + p + "/"),
            TheDecoy().page);
  // Public key and server name are right and only the last short id byte differs, 0xee instead of
  // 0xef, so the refusal comes from the short id alone.
  auto a = RealityAdapter("{name: a, type: vless, server: 127.0.0.1, port: " + p + ", uuid: " + kRealityUUID +
                          ", tls: true, servername: www.example.test, client-fingerprint: chrome,"
                          " reality-opts: {public-key: " + Keys().pub + ", short-id: 0123456789abcdee}}");
  ASSERT_TRUE(a);
  ViaProxy via(a);
  const auto mixed_port = FreePort();
  auto mixed = MixedPort(via, mixed_port);
  ASSERT_TRUE(mixed);
  // The adapter's dial fails, `ViaProxy` closes the connection and the mixed port answers 502; a
  // 200 would mean the wrong short id was let through.
  EXPECT_EQ(Shell("curl -s -m 10 -o /dev/null -w '%{http_code}' -x http://127.0.0.1:" + std::to_string(mixed_port) +
                  " " + testing::Web().Url() + "/big.bin"),
            "502");
  mixed->Close();
  (void)(*k)->Close();
}

// Our REALITY client, then our SOCKS5 client, to a SOCKS or mixed port
// with "reality-config"; then an HTTP request to the web server.
Task<Result<std::string>> SocksOverReality(std::uint16_t port) {
  // (A named address: g++ 12 mishandles a braced temporary in a co_await.)
  const common::net::Addr at{"tcp", "127.0.0.1", port};
  auto c = co_await common::net::socket::TcpConn::Dial(at);
  if (!c) co_return Fail(c.error());
  tls::Config s;
  s.server_name = "www.example.test";
  tls::RealityConfig cfg;
  const auto pub = common::base64::Decode(Keys().pub, common::base64::Encoding::RawURL);
  std::copy(pub->begin(), pub->end(), reinterpret_cast<char*>(cfg.PublicKey.data()));
  cfg.ShortID = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  auto r = co_await tls::GetRealityConn(std::move(*c), tls::kHelloChrome120, s, cfg);
  if (!r) co_return Fail(r.error());
  const auto target = transport::socks5::ParseAddr(testing::Web().Url().substr(7));
  auto h = co_await transport::socks5::ClientHandshake(**r, *target, transport::socks5::Command::Connect, std::nullopt);
  if (!h) co_return Fail(h.error());
  // HTTP/1.0 without keep-alive makes the web server close after its response, and that close is
  // what ends `ReadAll`.
  const std::string req = "GET /big.bin HTTP/1.0\r\nHost: x\r\n\r\n";
  if (auto w = co_await (*r)->Write(zentra::testing::B(req)); !w) co_return Fail(w.error());
  co_return co_await zentra::testing::ReadAll(**r);
}

// Sends the same client to a SOCKS port and a mixed port, since each has to finish the REALITY
// handshake before it reads the first SOCKS byte.
TEST(RealityInbounds, SocksBehindReality) {
  ASSERT_TRUE(TheDecoy().peer->Ready()) << "nginx did not start";
  for (const bool socks_kind : {true, false}) {
    SCOPED_TRACE(socks_kind ? "socks" : "mixed");
    const auto port = FreePort();
    inbound::AuthServer s;
    s.Listen = "127.0.0.1:" + std::to_string(port);
    s.AuthStore = component::auth::Nil();
    s.RealityConfig = config::RealityServerConfig(ServerReality());
    auto l = socks_kind ? socks::NewWithConfig(s, DecoyTunnel(), {inbound::WithInName("socks-in")})
                        : mixed::NewWithConfig(s, DecoyTunnel(), {inbound::WithInName("mixed-in")});
    ASSERT_TRUE(l) << l.error().Text();
    zentra::testing::IoLoop loop;
    auto got = loop.Run(SocksOverReality(port));
    ASSERT_TRUE(got) << got.error().Text();
    // The blank line ends the HTTP headers; its 4 characters are skipped below so that only the
    // body is hashed.
    const auto body = got->find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    zentra::testing::TempDir tmp;
    const auto file = tmp.Write("body", got->substr(body + 4));
    EXPECT_EQ(Shell("sha256sum < " + file).substr(0, 64), testing::Web().sum);
    (*l)->Close();
  }
}

// Each case changes a working configuration in one respect, so the exact error text belongs to
// that change. The same address is then opened without REALITY to show that the refused start kept
// no socket.
TEST(RealityInbounds, ListenerTexts) {
  struct Case {
    std::string name;
    std::function<void(inbound::AuthServer&)> set;
    std::string error;
  };
  // The bad short id has 18 hex digits, 9 bytes against the accepted 8, and the error names its
  // index, 0. `AAAA` is valid base64 but decodes to 3 bytes, too few for an X25519 key.
  const Case cases[] = {
      {"certificate", [](inbound::AuthServer& s) {
         s.Certificate = testing::TheCert().Crt();
         s.PrivateKey = testing::TheCert().Key();
       }, "certificate is unavailable in reality"},
      {"client auth", [](inbound::AuthServer& s) { s.ClientAuthType = "request"; },
       "client-auth is unavailable in reality"},
      {"short id", [](inbound::AuthServer& s) { s.RealityConfig.ShortID = {"0123456789abcdef01"}; },
       "invalid short_id[0]: 0123456789abcdef01"},
      {"private key", [](inbound::AuthServer& s) { s.RealityConfig.PrivateKey = "AAAA"; }, "invalid private key"},
  };
  for (const auto& c : cases) {
    const auto port = FreePort();
    inbound::AuthServer s;
    s.Listen = "127.0.0.1:" + std::to_string(port);
    s.RealityConfig = config::RealityServerConfig(ServerReality());
    c.set(s);
    auto l = mixed::NewWithConfig(s, DecoyTunnel(), {inbound::WithInName("m")});
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error().Text(), c.error) << c.name;
    // The port is free again.
    inbound::AuthServer plain;
    plain.Listen = s.Listen;
    auto again = mixed::NewWithConfig(plain, DecoyTunnel(), {inbound::WithInName("m")});
    EXPECT_TRUE(again) << c.name;
  }
}

}  // namespace reality_e2e
}  // namespace zentra::listener::stream
