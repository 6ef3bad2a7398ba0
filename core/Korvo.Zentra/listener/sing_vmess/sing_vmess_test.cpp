// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "listener/sing_vmess/sing_vmess.h"

#include <gtest/gtest.h>

#include "listener/base/server.h"
#include "listener/bridge/direct_testing.h"
#include "listener/stream/stream_testing.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/shell.h"

namespace zentra::listener::sing_vmess {
namespace {

using bridge::testing::DirectTestTunnel;
using zentra::testing::FreePort;
using zentra::testing::Peer;
using zentra::testing::Shell;
using stream::testing::Dnsmasq;
using stream::testing::TheCert;
using stream::testing::Web;

// Item gives this id to the server's user and V2rayClient sends it, so both ends agree unless a
// test replaces Users.
constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// One tunnel serves every test here and is never deleted: closing a listener stops new accepts,
// but connections already being served may still use the tunnel. Its records build up across
// tests, so the checks look at the newest one, not at a count.
DirectTestTunnel& TheTunnel() {
  static auto* t = new DirectTestTunnel();
  return *t;
}

// One choice of transport, applied to both ends: Item copies it into the server's options and
// V2rayClient into the client's stream settings.
struct Carrier {
  // Only labels the failure trace; neither end is configured from it.
  std::string name;
  bool tls = false;
  std::string ws{};  // path; empty: plain stream
};

// Builds a server item with the single user "alice". An empty `ws` leaves the WebSocket path
// unset, so the stream stays plain.
VmessOption Item(std::uint16_t port, int alter_id, const Carrier& c) {
  VmessOption o;
  o.Base.NameStr = "vmess-in";
  o.Base.Listen = "127.0.0.1";
  o.Base.Port = std::to_string(port);
  o.Users = std::vector<config::VmessUser>{{"alice", kUUID, alter_id}};
  o.Carrier.WsPath = c.ws;
  // TLS is switched on only when certificate and key are both non-empty, so they are set together
  // or not at all.
  if (c.tls) {
    o.Carrier.Certificate = TheCert().Crt();
    o.Carrier.PrivateKey = TheCert().Key();
  }
  return o;
}

// Failures are recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The result is then null, so callers must assert it before going on.
constant::InboundListenerPtr Start(const VmessOption& o) {
  auto k = NewVmess(o);
  EXPECT_TRUE(k) << k.error().Text();
  if (!k) return nullptr;
  auto r = (*k)->Listen(TheTunnel());
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *k : nullptr;
}

// v2ray 4.34 as the client, VMess out to our server.
struct V2rayClient : stream::testing::V2rayClient {
  // Assembles the client's outbound as JSON text. `alter_id` must match the server's user: v2ray
  // sends AEAD request headers for 0 and legacy ones for any other value. `dns` matters only to
  // tests that call Probe.
  V2rayClient(std::uint16_t server, int alter_id, const std::string& security, const Carrier& c, bool mux,
              std::uint16_t dns = 53)
      : stream::testing::V2rayClient(
            R"({"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(server) +
                R"(,"users":[{"id":")" + kUUID + R"(","alterId":)" + std::to_string(alter_id) + R"(,"security":")" +
                security + R"("}]}]},"streamSettings":)" + stream::testing::V2rayStream(c.ws, c.tls) +
                R"(,"mux":{"enabled":)" + (mux ? "true" : "false") + "}}",
            dns) {}
};

// Tests assert this instead of skipping, so a machine without v2ray fails them.
bool HaveV2ray() { return !zentra::testing::FindProgram("v2ray").empty(); }

TEST(VmessServer, V2rayDownloadsAndUploadsWhole) {
  ASSERT_TRUE(HaveV2ray()) << "v2ray missing: run scripts/install-deps.sh";
  auto& web = Web();
  ASSERT_TRUE(web.peer->Ready());
  struct Case {
    int alter_id;
    std::string security;
    Carrier carrier;
  };
  // `name` comes first, then TLS, then path; both WebSocket carriers use the same path, with and
  // without TLS.
  const Carrier tcp{"tcp"}, tls{"tls", true}, ws{"ws", false, "/vm"}, wss{"ws+tls", true, "/vm"};
  std::vector<Case> cases;
  // Ciphers and carriers vary separately, not as a full cross: each alter id gets three ciphers
  // over plain TCP and three other carriers with one cipher, so 2 × (3 + 3) = 12 cases.
  for (int alter : {0, 4}) {
    for (const char* sec : {"aes-128-gcm", "chacha20-poly1305", "none"}) cases.push_back({alter, sec, tcp});
    for (const auto& c : {tls, ws, wss}) cases.push_back({alter, "aes-128-gcm", c});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.carrier.name + " alterId " + std::to_string(c.alter_id) + " " + c.security);
    const auto port = FreePort();
    auto l = Start(Item(port, c.alter_id, c.carrier));
    ASSERT_TRUE(l);
    V2rayClient client(port, c.alter_id, c.security, c.carrier, false);
    ASSERT_TRUE(client.peer->Ready());
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port);
    // sha256sum prints 64 hex digits and then a file name; only the digits are compared. The
    // upload below needs no cut, as the web server's reply is expected to be the bare digest.
    EXPECT_EQ(Shell(client.Via() + url + "/big.bin | sha256sum").substr(0, 64), web.sum);
    EXPECT_EQ(Shell(client.Via() + "-T " + web.file + " " + url + "/up"), web.sum);
    (void)l->Close();
  }
  // Read after the loop, so only the newest record is checked, which the last case's connections
  // left.
  const auto seen = TheTunnel().Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Type, constant::Type::VMESS);
  EXPECT_EQ(seen.back().InName, "vmess-in");
  EXPECT_EQ(seen.back().InUser, "alice");
  EXPECT_EQ(seen.back().DstPort, web.port);
}

TEST(VmessServer, V2rayCarriesDnsOverUdp) {
  ASSERT_TRUE(HaveV2ray());
  Dnsmasq dns;
  ASSERT_TRUE(dns.peer->Ready());
  for (int alter : {0, 4}) {
    SCOPED_TRACE(alter);
    const auto port = FreePort();
    auto l = Start(Item(port, alter, Carrier{"tcp"}));
    ASSERT_TRUE(l);
    // The client gets the port of the local dnsmasq, so the answer can only match if the query
    // crossed the server as UDP.
    V2rayClient client(port, alter, "aes-128-gcm", Carrier{"tcp"}, false, dns.port);
    ASSERT_TRUE(client.peer->Ready());
    const auto answer = client.Probe();
    EXPECT_EQ(answer, "10.9.8.7\n");
    // An empty string is the passing result; otherwise the text appears in the failure message.
    EXPECT_EQ(TheTunnel().CheckUdpTo(dns.port, true), "");
    (void)l->Close();
  }
}

// v2ray's mux on: parallel downloads and a DNS query share the session.
TEST(VmessServer, V2rayMuxCarriesParallelStreamsAndDns) {
  ASSERT_TRUE(HaveV2ray());
  ASSERT_TRUE(Web().peer->Ready());
  Dnsmasq dns;
  ASSERT_TRUE(dns.peer->Ready());
  for (int alter : {0, 4}) {
    SCOPED_TRACE(alter);
    const auto port = FreePort();
    auto l = Start(Item(port, alter, Carrier{"ws+tls", true, "/mux"}));
    ASSERT_TRUE(l);
    V2rayClient client(port, alter, "chacha20-poly1305", Carrier{"ws+tls", true, "/mux"}, true, dns.port);
    ASSERT_TRUE(client.peer->Ready());
    const std::string url = "http://127.0.0.1:" + std::to_string(Web().port) + "/big.bin";
    // Eight downloads run at once, each reduced to its digest. `sort -u` folds equal digests into
    // one line, so a single damaged or cut-off download adds a second line and fails the
    // comparison.
    const auto sums = Shell("seq 8 | xargs -P 8 -I{} sh -c '" + client.Via() + url + " | sha256sum' | cut -c1-64 | sort -u");
    EXPECT_EQ(sums, Web().sum + "\n");
    EXPECT_EQ(client.Probe(), "10.9.8.7\n");
    EXPECT_EQ(TheTunnel().CheckUdpTo(dns.port, true), "");
    (void)l->Close();
  }
}

TEST(VmessServer, WrongUserGetsNothing) {
  ASSERT_TRUE(HaveV2ray());
  const auto port = FreePort();
  auto o = Item(port, 0, Carrier{"tcp"});
  // Only the server's user changes; the client still sends kUUID. The id here is not in UUID form,
  // and the server must start with it all the same.
  o.Users = std::vector<config::VmessUser>{{"bob", "some-other-user", 0}};
  auto l = Start(o);
  ASSERT_TRUE(l);
  V2rayClient client(port, 0, "aes-128-gcm", Carrier{"tcp"}, false);
  ASSERT_TRUE(client.peer->Ready());
  // curl reports 000 when no HTTP response arrived, so this checks that not even an error page
  // comes back through the proxy.
  EXPECT_EQ(Shell(client.Via() + "-o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(Web().port) +
                  "/big.bin"),
            "000");
}

// The classic path: a record from a "vmess-config" URL, alter id 1, started
// without additions.
TEST(VmessServer, ClassicServerNamesItsConnections) {
  ASSERT_TRUE(HaveV2ray());
  ASSERT_TRUE(Web().peer->Ready());
  const auto port = FreePort();
  // The parsed host keeps its port, which is why it can serve directly as the listen address
  // below.
  auto url = ParseVmessURL("vmess://carol:" + std::string(kUUID) + "@127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(url);
  config::VmessServer r;
  r.Enable = true;
  r.Listen = url->host;
  // The URL has no place for an alter id, so it is added here and must equal the one given to the
  // client.
  r.Users = {{url->user, url->password, 1}};
  // Additions are left empty on purpose: the default in-name checked below applies only then.
  auto l = New(r, TheTunnel(), {});
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->Config(), r.String());
  V2rayClient client(port, 1, "aes-128-gcm", Carrier{"tcp"}, false);
  ASSERT_TRUE(client.peer->Ready());
  EXPECT_EQ(Shell(client.Via() + "http://127.0.0.1:" + std::to_string(Web().port) + "/big.bin | sha256sum").substr(0, 64),
            Web().sum);
  const auto seen = TheTunnel().Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().InName, "DEFAULT-VMESS");
  EXPECT_EQ(seen.back().InUser, "carol");
  (void)(*l)->Close();
}

TEST(VmessServer, RecordTextAndClassicUrl) {
  config::VmessServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:1";
  r.Users = {{"u", kUUID, 1}};
  r.MuxOption.Brutal.Up = "10";
  // The whole text is compared, so field order counts, and unset carrier fields must still be
  // printed with their empty values. `enabled` likewise appears although it is false.
  EXPECT_EQ(r.String(),
            R"({"Enable":true,"Listen":"127.0.0.1:1","Users":[{"Username":"u","UUID":")" + std::string(kUUID) +
                R"(","AlterID":1}],"WsPath":"","GrpcServiceName":"","Certificate":"","PrivateKey":"",)"
                R"("ClientAuthType":"","ClientAuthCert":"","EchKey":"","RealityConfig":{"Dest":"","PrivateKey":"",)"
                R"("ShortID":[],"ServerNames":[],"MaxTimeDifference":0,"Proxy":"","LimitFallbackUpload":)"
                R"({"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0},"LimitFallbackDownload":{"AfterBytes":0,)"
                R"("BytesPerSec":0,"BurstBytesPerSec":0}},"mux-option":{"brutal":{"enabled":false,"up":"10"}}})");
  struct Case {
    std::string url, host, user, password;
  };
  // The second case shows that the scheme is not checked and that a URL without user info gives an
  // empty user and password, not an error.
  const Case cases[] = {
      {"vmess://alice:" + std::string(kUUID) + "@127.0.0.1:7890", "127.0.0.1:7890", "alice", kUUID},
      {"x://127.0.0.1:7891", "127.0.0.1:7891", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseVmessURL(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
  }
}

TEST(VmessServer, CarrierRefusals) {
  struct Case {
    std::function<void(VmessOption&)> set;
    std::string error;  // empty: starts
  };
  const Case cases[] = {
      // A certificate without its key gives plain TCP.
      {[](VmessOption& o) { o.Carrier.Certificate = TheCert().Crt(); }, ""},
      {[](VmessOption& o) {
         // Any non-empty key selects REALITY. This one is never parsed, because the conflict with
         // the certificate is refused before the REALITY server is built.
         o.Carrier.RealityConfig.PrivateKey = "k";
         o.Carrier.Certificate = TheCert().Crt();
         o.Carrier.PrivateKey = TheCert().Key();
       },
       "certificate is unavailable in reality"},
      {[](VmessOption& o) {
         o.Carrier.RealityConfig.PrivateKey = "k";
         // With no certificate set, the certificate check passes and the client-auth check is
         // reached. "request" needs no CA file, which would otherwise have to load first.
         o.Carrier.ClientAuthType = "request";
       },
       "client-auth is unavailable in reality"},
  };
  for (const auto& c : cases) {
    auto o = Item(FreePort(), 0, Carrier{"tcp"});
    c.set(o);
    // Creating the item succeeds even with conflicting settings; the refusal comes from Listen,
    // where the carriers are prepared.
    auto k = NewVmess(o);
    ASSERT_TRUE(k);
    auto r = (*k)->Listen(TheTunnel());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
      (void)(*k)->Close();
    } else {
      // Must stop the test on an unexpected success, since there would be no error to read on the
      // next line.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace zentra::listener::sing_vmess
