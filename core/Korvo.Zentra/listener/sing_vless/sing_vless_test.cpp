// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "listener/sing_vless/sing_vless.h"

#include <gtest/gtest.h>

#include "common/net/read_full.h"
#include "common/net/socket/loopback.h"
#include "common/utils/uuid.h"
#include "listener/base/server.h"
#include "listener/bridge/direct_testing.h"
#include "listener/stream/stream_testing.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/shell.h"

namespace zentra::listener::sing_vless {
namespace {

using bridge::testing::DirectTestTunnel;
using zentra::testing::FreePort;
using zentra::testing::Peer;
using zentra::testing::Shell;
using stream::testing::Dnsmasq;
using stream::testing::TheCert;
using stream::testing::Web;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kUUID = "6f3c1a52-0b8e-4b7e-9d43-2a1c5e7f9b10";

// One tunnel serves all tests and is never freed, so no destructor runs at exit while something
// may still use it. Its records and canned answers outlive a test: checks look at the last record,
// and an answer that was set has to be reset.
DirectTestTunnel& TheTunnel() {
  static auto* t = new DirectTestTunnel();
  return *t;
}

// A valid item with one user and no flow. The certificate makes the carrier TLS, which keeps the
// plain-carrier refusal away until a test clears it.
VlessOption Item(std::uint16_t port, const std::string& ws = "") {
  VlessOption o;
  o.Base.NameStr = "vless-in";
  o.Base.Listen = "127.0.0.1";
  o.Base.Port = std::to_string(port);
  o.Users = std::vector<config::VlessUser>{{"alice", kUUID, ""}};
  o.Carrier.WsPath = ws;
  o.Carrier.Certificate = TheCert().Crt();
  o.Carrier.PrivateKey = TheCert().Key();
  return o;
}

// Returns null after recording the failure, since ASSERT cannot be used in a function that returns
// a value; callers assert on the result. The error text is evaluated when the expectation fails,
// so error() is not asked of a success.
constant::InboundListenerPtr Start(const VlessOption& o) {
  auto k = NewVless(o);
  EXPECT_TRUE(k) << k.error().Text();
  if (!k) return nullptr;
  auto r = (*k)->Listen(TheTunnel());
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *k : nullptr;
}

// v2ray 4.34 as the client, VLESS out to our server over TLS.
struct V2rayClient : stream::testing::V2rayClient {
  // The outbound names no flow, so these clients exercise the path without Vision. The dns port
  // matters to the tests that call Probe.
  V2rayClient(std::uint16_t server, const std::string& ws, bool mux, std::uint16_t dns = 53)
      : stream::testing::V2rayClient(
            R"({"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(server) +
                R"(,"users":[{"id":")" + kUUID + R"(","encryption":"none"}]}]},"streamSettings":)" +
                stream::testing::V2rayStream(ws, true) + R"(,"mux":{"enabled":)" + (mux ? "true" : "false") + "}}",
            dns) {}
};

TEST(VlessServer, V2rayOverTlsAndWebsocket) {
  ASSERT_FALSE(zentra::testing::FindProgram("v2ray").empty()) << "v2ray missing: run scripts/install-deps.sh";
  auto& web = Web();
  ASSERT_TRUE(web.peer->Ready());
  // The empty path runs VLESS directly in TLS, the other one inside a WebSocket. Each round has
  // its own port, listener and client.
  for (const std::string ws : {"", "/vl"}) {
    SCOPED_TRACE(ws);
    const auto port = FreePort();
    auto l = Start(Item(port, ws));
    ASSERT_TRUE(l);
    V2rayClient client(port, ws, false);
    ASSERT_TRUE(client.peer->Ready());
    // sha256sum prints 64 hex digits and then a file name, so the first 64 characters are the
    // digest.
    EXPECT_EQ(Shell(client.Via() + web.Url() + "/big.bin | sha256sum").substr(0, 64), web.sum);
    // The upload's reply is compared with the digest of the same file, which proves the other
    // direction byte for byte.
    EXPECT_EQ(Shell(client.Via() + "-T " + web.file + " " + web.Url() + "/up"), web.sum);
    (void)l->Close();
  }
  const auto seen = TheTunnel().Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Type, constant::Type::VLESS);
  EXPECT_EQ(seen.back().InName, "vless-in");
  EXPECT_EQ(seen.back().InUser, "alice");
}

// A server record started without additions names its connections
// DEFAULT-VLESS.
TEST(VlessServer, WithoutAdditionsTheInboundIsDefaultVless) {
  ASSERT_TRUE(Web().peer->Ready());
  const auto port = FreePort();
  // Fills the record by hand and calls New directly, so no option or in-name from an item is
  // involved.
  config::VlessServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:" + std::to_string(port);
  r.Users = {{"bob", kUUID, ""}};
  r.Carrier.Certificate = TheCert().Crt();
  r.Carrier.PrivateKey = TheCert().Key();
  auto l = New(r, TheTunnel(), {});
  ASSERT_TRUE(l) << l.error().Text();
  V2rayClient client(port, "", false);
  ASSERT_TRUE(client.peer->Ready());
  EXPECT_EQ(Shell(client.Via() + Web().Url() + "/big.bin | sha256sum").substr(0, 64), Web().sum);
  const auto seen = TheTunnel().Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().InName, "DEFAULT-VLESS");
  EXPECT_EQ(seen.back().InUser, "bob");
  (void)(*l)->Close();
}

TEST(VlessServer, V2rayCarriesDnsOverUdp) {
  ASSERT_FALSE(zentra::testing::FindProgram("v2ray").empty());
  Dnsmasq dnsmasq;
  ASSERT_TRUE(dnsmasq.peer->Ready());
  const auto dns = dnsmasq.port;
  const auto port = FreePort();
  auto l = Start(Item(port));
  ASSERT_TRUE(l);
  V2rayClient client(port, "", false, dns);
  ASSERT_TRUE(client.peer->Ready());
  // The address is the answer expected from dnsmasq, so the query and its reply both crossed the
  // UDP path.
  EXPECT_EQ(client.Probe(), "10.9.8.7\n");
  // An empty text means the check found nothing wrong with the UDP flow to that port.
  EXPECT_EQ(TheTunnel().CheckUdpTo(dns, true), "");
}

// v2ray's mux on: parallel downloads and a DNS query ride one session.
TEST(VlessServer, V2rayMuxOverWebsocketTls) {
  ASSERT_FALSE(zentra::testing::FindProgram("v2ray").empty());
  ASSERT_TRUE(Web().peer->Ready());
  Dnsmasq dnsmasq;
  ASSERT_TRUE(dnsmasq.peer->Ready());
  const auto dns = dnsmasq.port;
  const auto port = FreePort();
  auto l = Start(Item(port, "/mux"));
  ASSERT_TRUE(l);
  V2rayClient client(port, "/mux", true, dns);
  ASSERT_TRUE(client.peer->Ready());
  const std::string url = Web().Url() + "/big.bin";
  // Eight downloads run at once and each prints its digest. sort -u folds equal lines, so a single
  // line is left when all eight agree, while one damaged download would add a second line.
  EXPECT_EQ(Shell("seq 8 | xargs -P 8 -I{} sh -c '" + client.Via() + url + " | sha256sum' | cut -c1-64 | sort -u"),
            Web().sum + "\n");
  EXPECT_EQ(client.Probe(), "10.9.8.7\n");
  EXPECT_EQ(TheTunnel().CheckUdpTo(dns, true), "");
}

// Each case spoils one part of a valid item and expects the exact text of the refusal.
TEST(VlessServer, SetUpRefusals) {
  struct Case {
    std::function<void(VlessOption&)> set;
    std::string error;
  };
  const Case cases[] = {
      {[](VlessOption& o) {
         o.Carrier.Certificate.clear();
         o.Carrier.PrivateKey.clear();
       },
       "disallow using Vless without any certificates/reality/decryption config"},
      {[](VlessOption& o) {
         o.Carrier.Certificate.clear();
         o.Carrier.PrivateKey.clear();
         // "none" counts as no encryption layer, so the result is the same as with the setting
         // left out.
         o.Decryption = "none";
       },
       "disallow using Vless without any certificates/reality/decryption config"},
      {[](VlessOption& o) { o.Decryption = "mlkem768x25519plus.native.600s.x"; },
       "failed to use decryption: empty nfsSKeysBytes"},
      {[](VlessOption& o) { o.Decryption = "mlkem768x25519plus.other.600s"; },
       "invaild vless decryption value: mlkem768x25519plus.other.600s"},
  };
  for (const auto& c : cases) {
    auto o = Item(FreePort());
    c.set(o);
    auto k = NewVless(o);
    // Creating the kind succeeds even for these options; the refusal comes from Listen, where New
    // runs.
    ASSERT_TRUE(k);
    auto r = (*k)->Listen(TheTunnel());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// Uses the same mapping as UpdateUsers, so a plain word gives the very bytes under which the
// service stored its user.
Bytes UuidBytes(const std::string& text) {
  auto id = common::utils::UUIDMap(text);
  return Bytes(id->data, id->data + 16);
}

// A header: version, user id, add-ons (a flow when given), command and, but
// for command 3, port 80 and an IPv4 address.
Bytes Header(std::uint8_t version, const std::string& uuid, const std::string& flow, std::uint8_t command) {
  Bytes h{version};
  const auto id = UuidBytes(uuid);
  h.insert(h.end(), id.begin(), id.end());
  if (flow.empty()) {
    h.push_back(0);
  } else {
    // The add-ons take two bytes more than the flow text, one for the tag and one for its length.
    // "xtls-rprx-vision" has 16 characters, so the bytes are 18, 0x0A, 16 and then the text. Each
    // length is one byte, so the flow must stay short.
    h.push_back(static_cast<std::uint8_t>(flow.size() + 2));
    h.push_back(0x0A);
    h.push_back(static_cast<std::uint8_t>(flow.size()));
    h.insert(h.end(), flow.begin(), flow.end());
  }
  h.push_back(command);
  // The port comes before the address, high byte first, then the address type 1 and four octets.
  // Without a flow a TCP header is thus 1 + 16 + 1 + 1 + 7 = 26 bytes, and one for command 3 is
  // 19.
  if (command != 3) h.insert(h.end(), {0, 80, 1, 127, 0, 0, 1});
  return h;
}

// What the service makes of `head` (and `after`): the error text (empty:
// none), and what came back on the client side until it closed or `want`
// bytes came.
std::pair<std::string, Bytes> Serve(Service& service, const Bytes& head, const Bytes& after = {},
                                    std::size_t want = SIZE_MAX) {
  std::string err;
  Bytes back;
  common::net::socket::RunTask([&](auto ex) -> Task<void> {
    auto pair = co_await common::net::socket::LoopbackPair();
    auto [client, server] = std::move(*pair);
    // Header and payload go out in one write, so the service may find payload bytes right behind
    // the header it parses.
    Bytes all = head;
    all.insert(all.end(), after.begin(), after.end());
    auto w = client->Write(std::as_bytes(std::span(all)));
    (void)co_await std::move(w);
    auto finished = std::make_shared<bool>(false);
    // Captures nothing and takes what it needs as parameters, which live in the coroutine's frame.
    // The two references point to objects outside that frame, so Serve must not return before this
    // coroutine has finished.
    auto serve = [](Service& service, net::ConnPtr s, std::string& err, std::shared_ptr<bool> finished) -> Task<void> {
      bridge::InboundContext m;
      m.Protocol = "vless";
      auto done = service.NewConnection(s, std::move(m));
      auto r = co_await std::move(done);
      if (!r) err = r.error().Text();
      // A null s means the service passed the stream on; otherwise closing it here ends the
      // client's read loop, as HandleVlessConn does in production.
      if (s) (void)s->Close();
      *finished = true;
    };
    // Runs beside the client side below, which has to read while the service is still at work.
    asio::co_spawn(ex, serve(service, std::move(server), err, finished), asio::detached);
    std::byte buf[256];
    // With the default `want` only a failed read, such as the end of the stream, stops the loop. A
    // UDP flow that stays open needs a byte count to get out.
    while (back.size() < want) {
      auto n = co_await client->Read(buf);
      if (!n) break;
      const auto* p = reinterpret_cast<const std::uint8_t*>(buf);
      back.insert(back.end(), p, p + *n);
    }
    (void)client->Close();
    asio::steady_timer t(ex);
    // The client is closed by now, so a flow still waiting for input can end. Waiting for the flag
    // keeps `service` and `err` valid for the other coroutine and lets its error be written before
    // it is returned.
    while (!*finished) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
  });
  return {err, back};
}

TEST(VlessServer, RawHeaders) {
  auto handler = bridge::ListenerHandler::New({.Tunnel = &TheTunnel(), .Type = constant::Type::VLESS});
  ASSERT_TRUE(handler);
  Service service(*handler);
  // "plain-word" is no UUID: the user is found under its name-based UUID.
  service.UpdateUsers({"alice", "bob"}, {kUUID, "plain-word"}, {"", "xtls-rprx-vision"});
  // A well-formed UUID that no user has, so the header parses and the lookup is what fails.
  const std::string other = "00000000-0000-0000-0000-00000000abcd";
  struct Case {
    Bytes head;
    std::string error;
  };
  // The cases follow the order of the checks: version, user, flow, then Vision and the command.
  // Each header passes the checks before the one it is meant to fail.
  const Case cases[] = {
      {Header(1, kUUID, "", 1), "unknown version: 1"},
      {Header(0, other, "", 1), "unknown UUID: " + other},
      {Header(0, kUUID, "xtls-rprx-vision", 1), "flow mismatch: expected none, but got xtls-rprx-vision"},
      {Header(0, "plain-word", "other-flow", 1), "flow mismatch: expected xtls-rprx-vision, but got other-flow"},
      {Header(0, kUUID, "", 4), "unknown command: 4"},
      // Vision is built before the command is looked at: over a plain
      // carrier even a UDP request fails there.
      {Header(0, "plain-word", "xtls-rprx-vision", 2),
       "initialize vision: failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty"},
      {Header(0, "plain-word", "xtls-rprx-vision", 1),
       "initialize vision: failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty"},
  };
  for (const auto& c : cases) {
    auto [err, back] = Serve(service, c.head);
    EXPECT_EQ(err, c.error);
    // A refused header is answered with nothing but the close, not even a response header.
    EXPECT_TRUE(back.empty());
  }
  // A Vision user whose client sends no flow goes through without Vision.
  TheTunnel().stream_answer = "hi";
  auto [err, back] = Serve(service, Header(0, "plain-word", "", 1));
  TheTunnel().stream_answer.clear();
  EXPECT_EQ(err, "");
  // The two zero bytes are the response header, a version and an empty add-ons length; the
  // tunnel's answer follows directly.
  EXPECT_EQ(back, (Bytes{0, 0, 'h', 'i'}));
  EXPECT_EQ(TheTunnel().Seen().back().InUser, "bob");
}

// The first reply packet carries the response header before its length.
TEST(VlessServer, FirstUdpReplyCarriesResponseHeader) {
  auto handler = bridge::ListenerHandler::New({.Tunnel = &TheTunnel(), .Type = constant::Type::VLESS});
  ASSERT_TRUE(handler);
  Service service(*handler);
  service.UpdateUsers({"alice"}, {kUUID}, {""});
  TheTunnel().packet_answer = [](std::span<const std::byte>) {
    return std::vector<std::byte>{std::byte{'a'}, std::byte{'b'}, std::byte{'c'}, std::byte{'d'}, std::byte{'e'}};
  };
  // The payload is one packet: a two-byte length of 2, then "qq". The nine bytes wanted back are 2
  // of response header, 2 of length and 5 of data.
  auto [err, back] = Serve(service, Header(0, kUUID, "", 2), Bytes{0, 2, 'q', 'q'}, 9);
  // The tunnel is shared, so the answer must not stay behind for other tests.
  TheTunnel().packet_answer = nullptr;
  ASSERT_GE(back.size(), 9u) << err;
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 9), (Bytes{0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e'}));
}

}  // namespace
}  // namespace zentra::listener::sing_vless
