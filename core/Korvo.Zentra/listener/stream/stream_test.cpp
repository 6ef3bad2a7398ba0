// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "listener/stream/stream.h"

#include <gtest/gtest.h>

#include "adapter/outbound/register.h"
#include "adapter/outbound/v2ray_testing.h"
#include "adapter/parser.h"
#include "common/value/value.h"
#include "listener/bridge/direct_testing.h"
#include "listener/sing_vless/sing_vless.h"
#include "listener/stream/stream_testing.h"
#include "listener/sing_vmess/sing_vmess.h"
#include "listener/trojan/trojan.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/shell.h"

namespace zentra::listener::stream {
namespace {

using bridge::testing::DirectTestTunnel;
using zentra::testing::FreePort;
using zentra::testing::Shell;
using testing::Cert;
using testing::TheCert;
namespace sstest = transport::shadowsocks::sstest;
namespace v2test = adapter::outbound::v2test;

// Exercises the TLS carriers and the address handling of the VMess, VLESS and Trojan servers with
// real clients: the program's own adapters, nghttp, curl and openssl. `StartKind` gives each
// carrier test a loopback listener with gRPC, WebSocket and a certificate all switched on, so a
// single port has to tell the carriers apart. The listeners share one tunnel. The address test
// calls the server constructors directly, because it needs several addresses in one start and a
// start without a certificate.
constexpr const char* kUUID = "0c4cf2a8-7bdf-4c1e-8a23-5b9e1d2f6a70";

// Stays allocated until the process ends, so a listener can keep its reference across tests and
// during shutdown.
DirectTestTunnel& TheTunnel() {
  static auto* t = new DirectTestTunnel();
  return *t;
}

std::shared_ptr<adapter::Proxy> Adapter(const std::string& yaml) {
  adapter::outbound::RegisterProxyTypes();
  auto v = common::value::ParseYAML(yaml);
  EXPECT_TRUE(v);
  auto p = adapter::ParseProxy(*v->Get<common::value::Map>());
  EXPECT_TRUE(p) << p.error().Text();
  return p ? *p : nullptr;
}

// Fills in the fields common to every kind and starts the listener; users and client
// authentication must be set by the caller beforehand. `make` is the kind's constructor, and `o`
// is a copy, so the caller's option stays unchanged. Null comes back after a recorded failure to
// build or to listen.
template <class Option, class Make>
constant::InboundListenerPtr StartKind(Option o, std::uint16_t port, Make make) {
  o.Base.NameStr = "in";
  o.Base.Listen = "127.0.0.1";
  o.Base.Port = std::to_string(port);
  o.Carrier.GrpcServiceName = "gun.Svc";
  o.Carrier.WsPath = "/ws";
  o.Carrier.Certificate = TheCert().Crt();
  o.Carrier.PrivateKey = TheCert().Key();
  auto k = make(o);
  EXPECT_TRUE(k) << k.error().Text();
  if (!k) return nullptr;
  auto r = (*k)->Listen(TheTunnel());
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *k : nullptr;
}

// Our three adapters with grpc-opts (and with ws-opts on the same port)
// against our servers.
TEST(StreamCarriers, OurAdaptersOverGrpcAndWebsocket) {
  struct Case {
    std::string name;
    std::function<constant::InboundListenerPtr(std::uint16_t)> start;
    std::string entry;  // the adapter's own keys
  };
  const std::vector<Case> cases = {
      {"vmess",
       [](std::uint16_t port) {
         sing_vmess::VmessOption o;
         o.Users = std::vector<config::VmessUser>{{"u", kUUID, 0}};
         return StartKind(o, port, sing_vmess::NewVmess);
       },
       "type: vmess, uuid: " + std::string(kUUID) + ", alterId: 0, cipher: auto, tls: true"},
      {"vless",
       [](std::uint16_t port) {
         sing_vless::VlessOption o;
         o.Users = std::vector<config::VlessUser>{{"u", kUUID, ""}};
         return StartKind(o, port, sing_vless::NewVless);
       },
       "type: vless, uuid: " + std::string(kUUID) + ", tls: true"},
      {"trojan",
       [](std::uint16_t port) {
         trojan::TrojanOption o;
         o.Users = std::vector<config::TrojanUser>{{"u", "pw"}};
         return StartKind(o, port, trojan::NewTrojan);
       },
       "type: trojan, password: pw"},
  };
  for (const auto& c : cases) {
    // The server is set up identically for both networks; only the adapter's choice decides which
    // carrier is used.
    for (const std::string network : {"grpc", "ws"}) {
      SCOPED_TRACE(c.name + " " + network);
      const auto port = FreePort();
      auto l = c.start(port);
      ASSERT_TRUE(l);
      // Service name and path repeat the values set in `StartKind` and must change together with
      // them, since the server answers other paths with 404.
      const std::string opts = network == "grpc" ? "grpc-opts: {grpc-service-name: gun.Svc}" : "ws-opts: {path: /ws}";
      auto a = Adapter("{name: a, server: 127.0.0.1, port: " + std::to_string(port) + ", " + c.entry +
                       ", servername: localhost, sni: localhost, skip-cert-verify: true, udp: true, network: " +
                       network + ", " + opts + "}");
      ASSERT_TRUE(a);
      const auto payload = sstest::Payload(60000, 2);
      std::string err;
      // Closing the adapter ends its pooled HTTP/2 connection on the loop.
      EXPECT_TRUE(v2test::EchoThrough(a->Adapter(), payload, &err, nullptr, [&] { (void)a->Adapter().Close(); }) ==
                  payload)
          << err;
      (void)l->Close();
    }
  }
}

// nghttp on the gRPC port: 200, "application/grpc" and trailers on the
// service path, 404 elsewhere, 500 on the WebSocket path; ALPN offers "h2"
// and "http/1.1".
TEST(StreamCarriers, GrpcPathAnswersAndAlpn) {
  const auto port = FreePort();
  sing_vmess::VmessOption o;
  o.Users = std::vector<config::VmessUser>{{"u", kUUID, 0}};
  auto l = StartKind(o, port, sing_vmess::NewVmess);
  ASSERT_TRUE(l);
  const std::string base = "https://localhost:" + std::to_string(port);
  // `-d` makes nghttp send a POST, here with an empty body, to the service name followed by
  // `/Tun`. `-v` logs the header frames, which the checks search as text.
  const std::string call = Shell("timeout 10 nghttp -v -H 'content-type: application/grpc' -d /dev/null " + base +
                                 "/gun.Svc/Tun 2>&1");
  EXPECT_NE(call.find(":status: 200"), std::string::npos) << call;
  EXPECT_NE(call.find("content-type: application/grpc"), std::string::npos) << call;
  EXPECT_NE(call.find("te: trailers"), std::string::npos) << call;
  const std::string other = Shell("timeout 10 nghttp -v " + base + "/elsewhere 2>&1");
  EXPECT_NE(other.find(":status: 404"), std::string::npos) << other;
  // The WebSocket path over HTTP/2 cannot be taken over: 500.
  const std::string ws = Shell("timeout 10 nghttp -v " + base + "/ws 2>&1");
  EXPECT_NE(ws.find(":status: 500"), std::string::npos) << ws;
  // Over HTTP/1.1 the WebSocket router answers other paths 404.
  const std::string http1 = Shell("timeout 10 curl -sk --http1.1 -o /dev/null -w '%{http_code}' " + base +
                                  "/elsewhere 2>&1");
  EXPECT_EQ(http1, "404");
  // Offering one protocol at a time shows that the server accepts each of them, rather than only
  // the one it prefers.
  for (const std::string proto : {"h2", "http/1.1"}) {
    const auto alpn = Shell("echo | timeout 5 openssl s_client -alpn " + proto + " -connect 127.0.0.1:" +
                            std::to_string(port) + " 2>/dev/null | grep -a 'ALPN protocol'");
    EXPECT_EQ(alpn, "ALPN protocol: " + proto + "\n");
  }
}

// The client-certificate modes, checked with openssl s_client with and
// without a client certificate (signed by the CA the server trusts).
TEST(StreamCarriers, ClientAuthModes) {
  const Cert ca("client-ca");
  zentra::testing::TempDir dir;
  // Makes the client key `ck.pem` and a signing request, which the test CA turns into `cc.pem`.
  // The server is given this CA only in the cases with `with_ca`.
  Shell("cd " + dir.path + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=client "
        "-keyout ck.pem -out c.csr 2>&1 && openssl x509 -req -in c.csr -CA " + ca.CrtPath() + " -CAkey " +
        ca.KeyPath() + " -CAcreateserial -days 2 -out cc.pem 2>&1");
  struct Case {
    std::string type;
    bool with_ca;
    bool plain_ok, cert_ok;  // a handshake without / with the client certificate
  };
  // `request` asks for a certificate but goes on without one, `require-any` demands one without
  // needing a CA to check it, and `verify-if-given` checks only what is sent. The signature
  // therefore matters just in the rows with a CA.
  const Case cases[] = {
      {"", false, true, true},
      {"request", false, true, true},
      {"require-any", false, false, true},
      {"verify-if-given", true, true, true},
      {"require-and-verify", true, false, true},
      {"", true, false, true},  // a CA alone gives require-and-verify
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + (c.with_ca ? " with ca" : ""));
    const auto port = FreePort();
    trojan::TrojanOption o;
    o.Users = std::vector<config::TrojanUser>{{"u", "pw"}};
    o.Carrier.ClientAuthType = c.type;
    if (c.with_ca) o.Carrier.ClientAuthCert = ca.Crt();
    auto l = StartKind(o, port, trojan::NewTrojan);
    ASSERT_TRUE(l);
    // A refused handshake ends in the server's alert.
    const std::string base = "(sleep 1) | timeout 5 openssl s_client -tls1_2 -connect 127.0.0.1:" +
                             std::to_string(port) + " ";
    const auto without = Shell(base + "2>&1 | grep -ac 'alert'");
    const auto with = Shell(base + "-cert " + dir.path + "/cc.pem -key " + dir.path + "/ck.pem 2>&1 | grep -ac 'alert'");
    // `grep -c` prints how many lines mention an alert, so `0` stands for an accepted handshake.
    // For `require-any` without a certificate the count is at least 1, the comparison gives false,
    // and that equals `plain_ok`.
    EXPECT_EQ(without == "0\n", c.plain_ok) << without;
    EXPECT_EQ(with == "0\n", c.cert_ok) << with;
    (void)l->Close();
  }
}

// Two addresses listen in order; a failure on a later one closes the
// earlier ones, so nothing serves on behalf of the failed start.
TEST(StreamCarriers, AddressesInOrderAndFailedStartClosesAll) {
  const auto p1 = FreePort(), p2 = FreePort();
  // With no certificate set, this VMess server listens for plain TCP, which Trojan refuses below.
  config::VmessServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:" + std::to_string(p1) + ",127.0.0.1:" + std::to_string(p2);
  auto l = sing_vmess::New(r, TheTunnel(), {});
  ASSERT_TRUE(l) << l.error().Text();
  const auto addrs = (*l)->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[0].port, p1);
  EXPECT_EQ(addrs[1].port, p2);
  (void)(*l)->Close();

  const auto p3 = FreePort();
  // Naming one port twice makes the second bind fail while the first listener is already open.
  // That nothing accepts a connection afterwards shows the first was closed again.
  r.Listen = "127.0.0.1:" + std::to_string(p3) + ",127.0.0.1:" + std::to_string(p3);
  auto twice = sing_vmess::New(r, TheTunnel(), {});
  ASSERT_FALSE(twice);
  EXPECT_FALSE(zentra::testing::CanConnect(p3));
  // Trojan refuses plain TCP after opening the address, and closes it.
  config::TrojanServer t;
  t.Enable = true;
  t.Listen = "127.0.0.1:" + std::to_string(p3);
  // Nothing holds `p3` any more, so the address itself can be opened and the refusal comes from
  // the lack of certificate, REALITY and Shadowsocks settings. Comparing the exact text tells it
  // apart from a bind error.
  auto plain = trojan::New(t, TheTunnel(), {});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), "disallow using Trojan without both certificates/reality/ss config");
  EXPECT_FALSE(zentra::testing::CanConnect(p3));
}

}  // namespace
}  // namespace zentra::listener::stream
