// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "listener/sing_shadowsocks/sing_shadowsocks.h"

#include <gtest/gtest.h>

#include "adapter/outbound/shadowsocks.h"
#include "adapter/outbound/singmux.h"
#include "common/net/socket/loopback.h"
#include "listener/base/server.h"
#include "listener/bridge/direct_testing.h"
#include "listener/portforward/portforward.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/shell.h"
#include "transport/shadowsocks/core/peer_testing.h"
#include "transport/shadowsocks/shadowaead/conn.h"

namespace zentra::listener::sing_shadowsocks {
namespace {

namespace net = common::net;
namespace sstest = transport::shadowsocks::sstest;
using bridge::testing::DirectTestTunnel;
using zentra::testing::FreePort;
using zentra::testing::Peer;
using zentra::testing::Shell;

// One tunnel serves every test in this file and is never destroyed. Its record of streams keeps
// growing, so a test either looks at the last entry or notes the size beforehand and counts from
// there.
bridge::testing::DirectTestTunnel& TheTunnel() {
  static auto* t = new DirectTestTunnel();
  return *t;
}

// `ports` is text because an item may name several, as in "5001,5002". Callers change the returned
// copy, for example its password, before they start it.
ShadowSocksOption Item(const std::string& ports, const std::string& cipher, bool udp = true) {
  ShadowSocksOption o;
  o.Base.NameStr = "ss-in";
  o.Base.Listen = "127.0.0.1";
  o.Base.Port = ports;
  o.Password = "server-password";
  o.Cipher = cipher;
  o.UDP = udp;
  return o;
}

// Creating the kind opens nothing; Listen does. Either failure is reported here and gives a null
// pointer, so callers assert on the result before using it and close the listener themselves.
constant::InboundListenerPtr Start(const ShadowSocksOption& o) {
  auto k = NewShadowSocks(o);
  EXPECT_TRUE(k) << k.error().Text();
  if (!k) return nullptr;
  auto r = (*k)->Listen(TheTunnel());
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *k : nullptr;
}

// A web server on loopback serving a random file, and its SHA-256.
struct SumServer {
  // Members are initialised in this order, and `file` is written through `dir`, so `dir` has to
  // stay above it. The constructor body then fills the file, takes its digest and starts the
  // server last, when the content is final.
  zentra::testing::TempDir dir;
  std::uint16_t port = FreePort();
  std::string file = dir.Write("big.bin", "");
  std::unique_ptr<Peer> peer;
  std::string sum;
  SumServer() {
    Shell("head -c 3000000 /dev/urandom > " + file);
    sum = Shell("sha256sum < " + file).substr(0, 64);
    peer = std::make_unique<Peer>(
        std::vector<std::string>{"python3", ZENTRA_SUM_SERVER_SCRIPT, std::to_string(port), dir.path}, port);
  }
};

// The server and its 3 MB file are made on first use and kept until the process ends.
SumServer& Web() {
  static auto* w = new SumServer();
  return *w;
}

TEST(ShadowsocksServer, SsLocalDownloadsAndUploadsWhole) {
  if (!sstest::Installed("/usr/bin/ss-local", "shadowsocks-libev")) return;
  auto& web = Web();
  ASSERT_TRUE(web.peer->Ready());
  struct Case {
    std::string ours, theirs;
  };
  // The four lower-case AEAD names are served by the inbound itself. The cfb, ctr, chacha20-ietf
  // and rc4-md5 rows, like the upper-case one, do not match its exact names and go to the engine's
  // listener, so both paths meet the same foreign client.
  const Case cases[] = {
      {"aes-128-gcm", "aes-128-gcm"},
      {"aes-256-gcm", "aes-256-gcm"},
      {"chacha20-ietf-poly1305", "chacha20-ietf-poly1305"},
      {"xchacha20-ietf-poly1305", "xchacha20-ietf-poly1305"},
      {"aes-256-cfb", "aes-256-cfb"},
      {"aes-128-ctr", "aes-128-ctr"},
      {"chacha20-ietf", "chacha20-ietf"},
      {"rc4-md5", "rc4-md5"},
      // The engine's own AEAD under its other spelling talks to the same client.
      {"AES-128-GCM", "aes-128-gcm"},
  };
  for (const auto& c : cases) {
    const auto port = FreePort();
    auto l = Start(Item(std::to_string(port), c.ours));
    ASSERT_TRUE(l) << c.ours;
    const auto local = FreePort();
    // curl speaks SOCKS5 to ss-local on `local`, ss-local encrypts to our server on `port`, and
    // the server's tunnel connects to the web server.
    Peer client({"/usr/bin/ss-local", "-s", "127.0.0.1", "-p", std::to_string(port), "-b", "127.0.0.1", "-l",
                 std::to_string(local), "-k", "server-password", "-m", c.theirs, "-t", "30"},
                local);
    ASSERT_TRUE(client.Ready()) << c.theirs;
    const std::string via = "curl -s -m 20 --socks5-hostname 127.0.0.1:" + std::to_string(local) + " ";
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port) + "/big.bin";
    EXPECT_EQ(Shell(via + url + " | sha256sum").substr(0, 64), web.sum) << c.ours;
    // The upload sends the file with PUT and compares the whole reply with the digest, so the
    // script has to answer with the bare SHA-256 of what it received. A cut or altered upload
    // therefore shows up as another text.
    EXPECT_EQ(Shell(via + "-T " + web.file + " http://127.0.0.1:" + std::to_string(web.port) + "/up"), web.sum)
        << c.ours;
    (void)l->Close();
  }
  const auto seen = TheTunnel().Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Type, constant::Type::SHADOWSOCKS);
  EXPECT_EQ(seen.back().InName, "ss-in");
  EXPECT_EQ(seen.back().DstPort, Web().port);
}

TEST(ShadowsocksServer, SsTunnelCarriesDnsOverUdp) {
  if (!sstest::Installed("/usr/bin/ss-tunnel", "shadowsocks-libev")) return;
  const auto dns = FreePort();
  // dnsmasq stays in the foreground (-k) so that the peer owns the process, and reads no
  // configuration, resolver or hosts file of the machine. The answer for probe.test is fixed at
  // 10.9.8.7.
  Peer dnsmasq({"dnsmasq", "-k", "-C", "/dev/null", "-p", std::to_string(dns), "--listen-address=127.0.0.1",
                "--bind-interfaces", "--no-resolv", "--no-hosts", "--address=/probe.test/10.9.8.7"},
               dns);
  ASSERT_TRUE(dnsmasq.Ready());
  // One method is served by the inbound itself and the other by the engine's listener, so UDP is
  // checked on both.
  for (const std::string method : {"chacha20-ietf-poly1305", "aes-256-cfb"}) {
    const auto port = FreePort();
    auto l = Start(Item(std::to_string(port), method));
    ASSERT_TRUE(l);
    const auto local = FreePort();
    // With -u ss-tunnel relays datagrams too, and -L fixes their target, so a question sent to
    // `local` comes out at dnsmasq.
    Peer tunnel({"/usr/bin/ss-tunnel", "-s", "127.0.0.1", "-p", std::to_string(port), "-b", "127.0.0.1", "-l",
                 std::to_string(local), "-k", "server-password", "-m", method, "-u", "-L",
                 "127.0.0.1:" + std::to_string(dns)},
                local);
    ASSERT_TRUE(tunnel.Ready());
    // +notcp keeps kdig from using TCP, which would pass without UDP working. The retries allow
    // for a lost datagram.
    const auto answer =
        Shell("kdig @127.0.0.1 -p " + std::to_string(local) + " +notcp +short +timeout=3 +retry=2 probe.test A");
    EXPECT_EQ(answer, "10.9.8.7\n") << method;
    (void)l->Close();
  }
  // Datagrams, each from the client's own UDP socket.
  EXPECT_EQ(TheTunnel().CheckUdpTo(dns, false), "");
}

TEST(ShadowsocksServer, OurClientAgainstOurServer) {
  // An AEAD method, a stream cipher left to the engine's listener, and "none" without encryption.
  for (const std::string method : {"aes-256-gcm", "chacha20-ietf", "none"}) {
    const auto port = FreePort();
    auto l = Start(Item(std::to_string(port), method));
    ASSERT_TRUE(l);
    adapter::outbound::ShadowSocksOption o;
    o.Name = "ss";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = "server-password";
    o.Cipher = method;
    auto a = adapter::outbound::NewShadowSocks(o);
    ASSERT_TRUE(a) << a.error().Text();
    const sstest::Bytes payload = sstest::Payload(200000, 7);
    // `back` stays empty if the dial fails, so the comparison after the loop fails as well.
    sstest::Bytes back;
    net::socket::RunTask([&](auto ex) -> Task<void> {
      sstest::EchoServer echo(ex);
      constant::Metadata m;
      m.DstIP = *common::netip::ParseAddr("127.0.0.1");
      m.DstPort = echo.Port();
      // The context has a name of its own because the dial is a lazy task: it runs at the
      // co_await, when a temporary from the call line would be gone.
      const auto ctx = context::Context::Background();
      auto dial = (*a)->DialContext(ctx, m);
      auto c = co_await std::move(dial);
      EXPECT_TRUE(c) << c.error().Text();
      if (c) {
        auto trip = sstest::RoundTrip(**c, payload);
        back = co_await std::move(trip);
        (void)(*c)->Close();
      }
      echo.Stop();
    });
    EXPECT_EQ(back, payload) << method;
    (void)l->Close();
  }
}

// Multiplexed streams of our client reach the inbound's bridge, which serves
// the session and hands each stream to the tunnel with its own destination.
TEST(ShadowsocksServer, MultiplexedStreamsThroughTheBridge) {
  // One listener serves the three protocols in turn, so the server has to tell them apart from the
  // stream itself, with no setting on the item.
  const auto port = FreePort();
  auto l = Start(Item(std::to_string(port), "aes-128-gcm"));
  ASSERT_TRUE(l);
  for (const std::string protocol : {"smux", "yamux", "h2mux"}) {
    adapter::outbound::ShadowSocksOption o;
    o.Name = "ss-mux";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = "server-password";
    o.Cipher = "aes-128-gcm";
    auto plain = adapter::outbound::NewShadowSocks(o);
    ASSERT_TRUE(plain) << plain.error().Text();
    adapter::outbound::SingMuxOption mo;
    mo.Enabled = true;
    mo.Protocol = protocol;
    // With one connection allowed, both streams of the loop below have to share it.
    mo.MaxConnections = 1;
    auto a = adapter::outbound::NewSingMux(mo, *plain);
    ASSERT_TRUE(a) << a.error().Text();
    const sstest::Bytes payload = sstest::Payload(100000, 3);
    std::vector<sstest::Bytes> back;
    std::uint16_t echo_port = 0;
    net::socket::RunTask([&](auto ex) -> Task<void> {
      sstest::EchoServer echo(ex);
      echo_port = echo.Port();
      constant::Metadata m;
      m.DstIP = *common::netip::ParseAddr("127.0.0.1");
      m.DstPort = echo.Port();
      // The second stream is dialled after the first was closed, so closing one stream must leave
      // the adapter usable.
      for (int i = 0; i < 2; ++i) {
        const auto background = context::Context::Background();  // outlives the lazy task
        auto dial = (*a)->DialContext(background, m);
        auto c = co_await std::move(dial);
        EXPECT_TRUE(c) << c.error().Text();
        if (!c) break;
        auto trip = sstest::RoundTrip(**c, payload);
        back.push_back(co_await std::move(trip));
        (void)(*c)->Close();
      }
      (void)(*a)->Close();  // the session would keep the loop running
      echo.Stop();
    });
    // A failed dial breaks out of the loop, so the count is asserted before the two entries are
    // indexed.
    ASSERT_EQ(back.size(), 2u) << protocol;
    EXPECT_EQ(back[0], payload) << protocol;
    EXPECT_EQ(back[1], payload) << protocol;
    const auto seen = TheTunnel().Seen();
    ASSERT_FALSE(seen.empty());
    // The last record has to name the echo server, which is the stream's own destination and not
    // that of the session carrying it.
    EXPECT_EQ(seen.back().DstPort, echo_port) << protocol;
    // This host name marks a multiplexed session and is no real destination. The bridge has to
    // consume it, so it may not appear in the tunnel's record, which here includes the streams of
    // earlier tests.
    for (const auto& md : seen) EXPECT_NE(md.Host, "sp.mux.sing-box.arpa") << protocol;
  }
  (void)l->Close();
}

// A DNS question for probe.test A.
const std::string kProbeQuery("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x05probe\x04test\x00\x00\x01\x00\x01",
                              28);

// As in the ss-tunnel test, the machine's own DNS settings are shut out, so the reply for
// probe.test is always 10.9.8.7. ExpectProbeAnswers looks for those four bytes.
std::unique_ptr<Peer> ProbeDnsmasq(std::uint16_t port) {
  return std::make_unique<Peer>(std::vector<std::string>{"dnsmasq", "-k", "-C", "/dev/null", "-p", std::to_string(port),
                                                         "--listen-address=127.0.0.1", "--bind-interfaces",
                                                         "--no-resolv", "--no-hosts",
                                                         "--address=/probe.test/10.9.8.7", "--pid-file="},
                                port);
}

// Our ss adapter to our server on `port`; `uot` 1 or 2 carries UDP over TCP.
std::shared_ptr<adapter::outbound::ShadowSocks> OurAdapter(std::uint16_t port, const std::string& method,
                                                           const std::string& key, int uot = 0) {
  adapter::outbound::ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = key;
  o.Cipher = method;
  o.UDP = true;
  // A `uot` of 0 leaves UDP as plain datagrams; 1 or 2 turns the option on and is also passed as
  // its version.
  o.UDPOverTCP = uot != 0;
  o.UDPOverTCPVersion = uot;
  auto a = adapter::outbound::NewShadowSocks(o);
  // A failure is reported here and returned as null, so the caller has to assert before it
  // dereferences the adapter.
  EXPECT_TRUE(a) << a.error().Text();
  return a ? *a : nullptr;
}

// `queries` DNS questions through `a` to dnsmasq on `dns`, one packet
// connection for all; the answers that came back.
Task<std::vector<std::string>> QueryThrough(adapter::outbound::ShadowSocks& a, std::uint16_t dns, int queries) {
  // The adapter is held by reference across suspensions, so the caller keeps it alive until the
  // task ends. On failure the answers gathered so far are returned, and the caller's count check
  // reports the shortfall.
  std::vector<std::string> answers;
  const auto ctx = context::Context::Background();
  constant::Metadata um;
  // The destination is marked as UDP and names dnsmasq directly; the same address is given again
  // with each WriteTo.
  um.NetWork = constant::NetWork::UDP;
  um.DstIP = *common::netip::ParseAddr("127.0.0.1");
  um.DstPort = dns;
  auto listen = a.ListenPacketContext(ctx, um);
  auto pc = co_await std::move(listen);
  EXPECT_TRUE(pc) << pc.error().Text();
  if (!pc) co_return answers;
  const net::Addr to{"udp", "127.0.0.1", dns};
  std::vector<std::byte> buf(2048);
  // A lost datagram is sent again, a few times.
  for (int attempt = 0; attempt < 5 && static_cast<int>(answers.size()) < queries; ++attempt) {
    (void)co_await (*pc)->WriteTo(std::as_bytes(std::span(kProbeQuery)), to);
    (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(2));
    // The five attempts are shared by all queries, not granted to each. With two queries and one
    // lost reply, three attempts are used. Each one sets a new two second deadline, so a dead path
    // ends after about ten seconds. A late reply is picked up by the next attempt and counts,
    // since the question is always the same.
    auto got = co_await (*pc)->ReadFrom(buf);
    if (!got) continue;
    // The reply has to carry dnsmasq's own port as its source, so the address survives the way
    // back through the server.
    EXPECT_EQ(got->from.port, dns);
    // The size is passed explicitly because DNS messages contain zero bytes.
    answers.emplace_back(reinterpret_cast<const char*>(buf.data()), got->size);
  }
  (void)(*pc)->Close();
  co_return answers;
}

// An ASSERT leaves just this function, so the calling test goes on and still closes its listener.
void ExpectProbeAnswers(const std::vector<std::string>& answers, std::size_t count) {
  ASSERT_EQ(answers.size(), count);
  for (const auto& answer : answers) {
    // The length is checked first because the `substr` below counts back four from the end and
    // would wrap around on a shorter text.
    ASSERT_GE(answer.size(), 4u);
    // A reply repeats the id of its question, here the bytes 12 34.
    EXPECT_EQ(answer.substr(0, 2), "\x12\x34");
    EXPECT_EQ(answer.substr(answer.size() - 4), std::string("\x0a\x09\x08\x07", 4));
  }
}

// Our ss adapter against our server for each 2022 method and the AEAD
// methods built on this platform's own primitives: a stream echoes whole,
// and a DNS query over UDP reaches dnsmasq and comes back.
TEST(ShadowsocksServer, Ss2022AndOwnAeadsClientAgainstOurServer) {
  const auto dns = FreePort();
  auto dnsmasq = ProbeDnsmasq(dns);
  ASSERT_TRUE(dnsmasq->Ready());
  // The 2022 methods take a base64 key whose decoded length has to fit the cipher: 24 characters
  // ending in "==" give 16 bytes for the 128-bit ones, and 44 ending in "=" give 32 for the
  // others. The remaining methods derive their key from an ordinary password.
  const std::pair<const char*, const char*> methods[] = {
      {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="},
      {"2022-blake3-aes-256-gcm", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
      {"2022-blake3-aes-128-ccm", "AAECAwQFBgcICQoLDA0ODw=="},
      {"2022-blake3-aes-256-ccm", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
      {"2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
      {"2022-blake3-chacha8-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
      {"chacha8-ietf-poly1305", "server-password"},
      {"xchacha8-ietf-poly1305", "server-password"},
      {"aes-128-gcm-siv", "server-password"},
      {"aes-256-gcm-siv", "server-password"},
      {"aegis-128l", "server-password"},
      {"aegis-256", "server-password"},
      {"deoxys-ii-256-128", "server-password"},
      {"ascon128", "server-password"},
      {"ascon128a", "server-password"},
      {"lea-128-gcm", "server-password"},
      {"lea-192-gcm", "server-password"},
      {"lea-256-gcm", "server-password"},
      {"rabbit128-poly1305", "server-password"},
      {"aez-384", "server-password"},
  };
  for (const auto& [method, key] : methods) {
    // The trace adds the method's name to failures raised inside the helpers too, which do not
    // know it.
    SCOPED_TRACE(method);
    const auto port = FreePort();
    auto item = Item(std::to_string(port), method);
    // The item starts with the common password; the 2022 rows need their own key on both sides.
    item.Password = key;
    auto l = Start(item);
    ASSERT_TRUE(l);
    // The adapter is made outside the task below, which uses it by reference for the stream and
    // then for the UDP query.
    auto a = OurAdapter(port, method, key);
    ASSERT_TRUE(a);
    const sstest::Bytes payload = sstest::Payload(300000, 9);
    sstest::Bytes back;
    std::vector<std::string> answers;
    net::socket::RunTask([&](auto ex) -> Task<void> {
      sstest::EchoServer echo(ex);
      constant::Metadata m;
      m.DstIP = *common::netip::ParseAddr("127.0.0.1");
      m.DstPort = echo.Port();
      const auto ctx = context::Context::Background();
      auto dial = a->DialContext(ctx, m);
      auto c = co_await std::move(dial);
      EXPECT_TRUE(c) << c.error().Text();
      if (c) {
        auto trip = sstest::RoundTrip(**c, payload);
        back = co_await std::move(trip);
        (void)(*c)->Close();
      }
      // The echo server is needed for the stream alone; the query that follows goes to dnsmasq.
      echo.Stop();
      answers = co_await QueryThrough(*a, dns, 1);
    });
    // Comparing inside EXPECT_TRUE makes a mismatch print the received size in place of 300000
    // bytes.
    EXPECT_TRUE(back == payload) << back.size();
    ExpectProbeAnswers(answers, 1);
    (void)l->Close();
  }
}

// UDP over TCP, versions 1 and 2, from our adapter through our server's
// bridge: a DNS query reaches dnsmasq inside the stream.
TEST(ShadowsocksServer, UdpOverTcpThroughOurServer) {
  const auto dns = FreePort();
  auto dnsmasq = ProbeDnsmasq(dns);
  ASSERT_TRUE(dnsmasq->Ready());
  struct Case {
    const char* method;
    const char* key;
    int version;
  };
  // The first two rows differ in the UDP-over-TCP version alone; the third carries version 2 over
  // a 2022 method.
  const Case cases[] = {
      {"aes-128-gcm", "server-password", 1},
      {"aes-128-gcm", "server-password", 2},
      {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " v" + std::to_string(c.version));
    const auto port = FreePort();
    // UDP is off on the server, so it opens no UDP socket and the answers can only have come
    // through the stream.
    auto item = Item(std::to_string(port), c.method, false);
    item.Password = c.key;
    auto l = Start(item);
    ASSERT_TRUE(l);
    auto a = OurAdapter(port, c.method, c.key, c.version);
    ASSERT_TRUE(a);
    std::vector<std::string> answers;
    // Two queries on the one stream: the second rides behind the first.
    net::socket::RunTask([&](auto) -> Task<void> { answers = co_await QueryThrough(*a, dns, 2); });
    // Both answers are required, so a stream that stops after its first packet fails here.
    ExpectProbeAnswers(answers, 2);
    (void)l->Close();
  }
  EXPECT_EQ(TheTunnel().CheckUdpTo(dns, true), "");
}

TEST(ShadowsocksServer, ReplayedStreamIsRefused) {
  auto& tunnel = TheTunnel();
  // The tunnel already holds the streams of earlier tests, so the check at the end is made against
  // this size.
  const auto before = tunnel.Seen().size();
  const auto port = FreePort();
  auto l = Start(Item(std::to_string(port), "aes-128-gcm", false));
  ASSERT_TRUE(l);
  // One client stream as it goes over the wire, recorded once.
  std::string wire;
  // The client's cipher writes into one end of a loopback pair and the other end is read raw,
  // without decryption. What is recorded is therefore exactly what a server would receive, salt
  // included. No server takes part yet, so the salt is still new to it.
  net::socket::RunTask([&](auto) -> Task<void> {
    auto pair = co_await net::socket::LoopbackPair();
    auto cipher = transport::shadowsocks::core::PickCipher("aes-128-gcm", {}, "server-password");
    auto client = (*cipher)->StreamConn(std::move(pair->first));
    const std::string request = std::string("\x01\x7f\x00\x00\x01\x00\x50", 7) + "GET / HTTP/1.0\r\n\r\n";
    (void)co_await client->Write(std::as_bytes(std::span(request)));
    std::vector<std::byte> buf(4096);
    // A single read is taken, and whatever it returns is what gets replayed.
    auto n = co_await pair->second->Read(buf);
    if (n) wire.assign(reinterpret_cast<const char*>(buf.data()), *n);
  });
  ASSERT_FALSE(wire.empty());
  // Sent twice, each time on a fresh connection.
  net::socket::RunTask([&](auto) -> Task<void> {
    const net::Addr server{"tcp", "127.0.0.1", port};
    // Both rounds send the same bytes, so they carry the same salt. The first makes it known to
    // the server's filter and the second is caught by it.
    for (int i = 0; i < 2; ++i) {
      auto dial = net::socket::TcpConn::Dial(server);
      auto c = co_await std::move(dial);
      if (!c) continue;
      (void)co_await (*c)->Write(std::as_bytes(std::span(wire)));
      (void)(*c)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(2));
      // Reading for up to two seconds gives the server time to handle the stream before the client
      // closes it.
      std::vector<std::byte> sink(64);
      (void)co_await (*c)->Read(sink);
      (void)(*c)->Close();
    }
  });
  // The first one reached the tunnel, its replay did not.
  const auto seen = tunnel.Seen();
  // Exactly one more is expected: a count of `before` would mean the genuine stream was refused
  // too, and `before + 2` that the replay got through.
  EXPECT_EQ(seen.size(), before + 1);
  (void)l->Close();
}

// The ShadowTLS layer: our ss adapter with the "shadow-tls" plug-in reaches
// an echo server through our server (versions 2 and 3, openssl s_server as
// the handshake server, reached through the tunnel); a client without the
// password gets the handshake server's certificate.
TEST(ShadowsocksServer, ShadowTLSLayer) {
  zentra::testing::TempDir dir;
  const auto made = zentra::testing::RunShell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=example.com "
      "-keyout " + dir.path + "/key.pem -out " + dir.path + "/cert.pem 2>&1");
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string fingerprint = Shell("openssl x509 -noout -fingerprint -sha256 -in " + dir.path + "/cert.pem");
  // Without this check two failed openssl runs would give equal empty texts, and the comparison of
  // the fingerprints at the end would pass.
  ASSERT_NE(fingerprint.find("Fingerprint="), std::string::npos);
  auto& tunnel = TheTunnel();
  // The server reaches its handshake server through this inner tunnel, so the connection shows up
  // in the same record as the streams.
  listener::portforward::SetInnerTunnel(&tunnel);
  const sstest::Bytes payload = sstest::Payload(300000, 11);
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    const auto hs_port = FreePort();
    Peer hs({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(hs_port), "-cert", dir.path + "/cert.pem",
             "-key", dir.path + "/key.pem", "-www", "-tls1_3"},
            hs_port);
    ASSERT_TRUE(hs.Ready());
    const auto port = FreePort();
    auto item = Item(std::to_string(port), "aes-128-gcm");
    item.ShadowTLS.Enable = true;
    item.ShadowTLS.Version = version;
    item.ShadowTLS.Password = "shadow-password";
    // The password above serves version 2, while version 3 goes by the user list. Both hold the
    // same secret, so the client options below differ only in their version.
    item.ShadowTLS.Users = std::vector<shadowsocks::ShadowTLSUser>{{"alice", "shadow-password"}};
    item.ShadowTLS.Handshake.Dest = "127.0.0.1:" + std::to_string(hs_port);
    if (version == 3) {
      // The client's server name picks its own handshake server; the
      // default one is not listening.
      item.ShadowTLS.HandshakeForServerName["example.com"] = item.ShadowTLS.Handshake;
      // The map entry was copied before this line, so it still points at the running server while
      // the default now leads to an unused port. If the server name were ignored, the version 3
      // handshake would fail.
      item.ShadowTLS.Handshake.Dest = "127.0.0.1:" + std::to_string(FreePort());
    }
    auto l = Start(item);
    ASSERT_TRUE(l);

    adapter::outbound::ShadowSocksOption o;
    o.Name = "ss-tls";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = "server-password";
    o.Cipher = "aes-128-gcm";
    o.Plugin = "shadow-tls";
    o.ClientFingerprint = "chrome";
    common::value::Map opts;
    opts.Set("password", "shadow-password");
    // This name is sent to the server in the handshake and has to equal the key of the version 3
    // map entry.
    opts.Set("host", "example.com");
    // The certificate is self-signed, so normal verification would reject it.
    opts.Set("skip-cert-verify", true);
    opts.Set("version", version);
    o.PluginOpts = std::move(opts);
    auto a = adapter::outbound::NewShadowSocks(o);
    ASSERT_TRUE(a) << a.error().Text();
    // Entries from here on belong to this version's connection, which keeps the other version's
    // handshake from satisfying the checks below.
    const auto before = tunnel.Seen().size();
    sstest::Bytes back;
    std::uint16_t echo_port = 0;
    net::socket::RunTask([&](auto ex) -> Task<void> {
      sstest::EchoServer echo(ex);
      echo_port = echo.Port();
      constant::Metadata m;
      m.DstIP = *common::netip::ParseAddr("127.0.0.1");
      m.DstPort = echo.Port();
      const auto ctx = context::Context::Background();
      auto dial = (*a)->DialContext(ctx, m);
      auto c = co_await std::move(dial);
      EXPECT_TRUE(c) << c.error().Text();
      if (c) {
        auto trip = sstest::RoundTrip(**c, payload);
        back = co_await std::move(trip);
        (void)(*c)->Close();
      }
      echo.Stop();
    });
    EXPECT_TRUE(back == payload) << "got " << back.size() << " of " << payload.size() << " bytes back";
    // The handshake went through the tunnel as the engine's own; the stream
    // carries version 3's user.
    const auto seen = tunnel.Seen();
    bool handshake = false, stream = false;
    // The order of the two records does not matter, only that both appear. The INNER type with the
    // handshake port marks the server's own connection; the SHADOWSOCKS type with the echo port
    // marks the decrypted stream.
    for (std::size_t i = before; i < seen.size(); ++i) {
      if (seen[i].Type == constant::Type::INNER && seen[i].DstPort == hs_port) handshake = true;
      if (seen[i].Type == constant::Type::SHADOWSOCKS && seen[i].DstPort == echo_port) {
        stream = true;
        EXPECT_EQ(seen[i].InName, "ss-in");
        EXPECT_EQ(seen[i].InUser, version == 3 ? "alice" : "");
      }
    }
    EXPECT_TRUE(handshake);
    EXPECT_TRUE(stream);

    // A plain TLS client, which knows no password, has to be passed on to the handshake server and
    // so sees its certificate. The piped `echo` ends the input so that s_client finishes, and
    // `timeout` bounds it otherwise.
    const auto probe = Shell("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                             " -servername example.com 2>/dev/null | openssl x509 -noout -fingerprint -sha256");
    // Both texts come from the same openssl fingerprint command, so they can be compared whole.
    EXPECT_EQ(probe, fingerprint);
    (void)l->Close();
  }
  // The setting is global, so it is cleared for whatever runs next.
  listener::portforward::SetInnerTunnel(nullptr);
}

TEST(ShadowsocksServer, KindAddressesRecordAndRefusals) {
  const auto p1 = FreePort(), p2 = FreePort();
  // The capture has to exist before Start, because the line looked for below is logged while the
  // listener starts.
  zentra::testing::LogCapture logs;
  auto l = Start(Item(std::to_string(p1) + "," + std::to_string(p2), "aes-128-gcm"));
  ASSERT_TRUE(l);
  const std::string a = "127.0.0.1:" + std::to_string(p1), b = "127.0.0.1:" + std::to_string(p2);
  // The stream listeners first, then the UDP sockets.
  EXPECT_EQ(l->Address(), a + "," + b + "," + a + "," + b);
  EXPECT_NE(logs.All().find("ShadowSocks[ss-in] proxy listening at: " + l->Address()), std::string::npos);
  (void)l->Close();

  // Port 1 is never bound: Listen is not called, and just the record built from the item is
  // examined.
  auto k = NewShadowSocks(Item("1", "aes-128-gcm"));
  ASSERT_TRUE(k);
  // The record is reachable through the concrete kind alone, and the cast gives null if the kind
  // is built on other types.
  auto* kind = dynamic_cast<base::ServerKind<ShadowSocksOption, shadowsocks::ShadowsocksServer>*>(k->get());
  ASSERT_NE(kind, nullptr);
  // The text is compared whole, so the order, spelling and default of every field count, and a new
  // field in the record has to be added here.
  EXPECT_EQ(kind->ServerRecord().String(),
            R"({"Enable":true,"Listen":"127.0.0.1:1","Password":"server-password","Cipher":"aes-128-gcm","Udp":true,)"
            R"("mux-option":{"brutal":{"enabled":false}},"shadow-tls":{"Enable":false,"Version":0,"Password":"",)"
            R"("Users":null,"Handshake":{"Dest":"","Proxy":""},"HandshakeForServerName":{},"StrictMode":false,)"
            R"("WildcardSNI":""},"kcp-tun":{"enable":false,"key":"","crypt":"","mode":"","conn":0,"autoexpire":0,)"
            R"("scavengettl":0,"mtu":0,"sndwnd":0,"rcvwnd":0,"datashard":0,"parityshard":0,"dscp":0,"nocomp":false,)"
            R"("acknodelay":false,"nodelay":0,"interval":0,"resend":0,"nc":0,"sockbuf":0,"smuxver":0,"smuxbuf":0,)"
            R"("streambuf":0,"keepalive":0}})");

  // A failure on a later address closes what the earlier ones opened.
  const auto free_port = FreePort();
  int busy_port = 0;
  auto holder = Start(Item(std::to_string(FreePort()), "aes-128-gcm", false));
  ASSERT_TRUE(holder);
  // The holder has UDP off and one port, so its address has a single entry and the digits after
  // the last colon are the port.
  busy_port = std::stoi(holder->Address().substr(holder->Address().rfind(':') + 1));
  // The free port is listed first, so it is opened before the busy one fails. Listen has to report
  // the failure and the free port must refuse connections again; otherwise a failed start would
  // leave half a server behind.
  auto half = NewShadowSocks(Item(std::to_string(free_port) + "," + std::to_string(busy_port), "aes-128-gcm", false));
  ASSERT_TRUE(half);
  EXPECT_FALSE((*half)->Listen(TheTunnel()));
  EXPECT_FALSE(zentra::testing::CanConnect(free_port));
  (void)holder->Close();

  struct Refusal {
    std::string cipher, err;
  };
  // The common password "server-password" is no base64: its first six characters are legal, and
  // the "-" at index 6 is the first that is not, hence byte 6 in the message.
  const Refusal refusals[] = {
      {"no-such-cipher", "cipher not supported"},
      {"2022-blake3-aes-128-gcm", "decode psk: illegal base64 data at input byte 6"},
  };
  for (const auto& r : refusals) {
    auto bad = NewShadowSocks(Item(std::to_string(FreePort()), r.cipher));
    // A bad cipher or key does not fail the creation of the kind; the error comes from Listen.
    ASSERT_TRUE(bad);
    auto started = (*bad)->Listen(TheTunnel());
    EXPECT_EQ(started ? "" : started.error().Text(), r.err);
  }
  // The ShadowTLS server's refusals; wildcard names stand in for a missing
  // handshake server only in version 3, the one that reads them.
  struct TlsCase {
    std::int64_t version;
    bool users;
    std::string dest, wildcard, err;
  };
  // An empty `err` means the server has to start. Version 3 needs users, while version 1 starts
  // without them. The two version 2 rows differ only in the case of the wildcard, and neither form
  // replaces the missing handshake server.
  const TlsCase tls_cases[] = {
      {0, false, "127.0.0.1:443", "", "unknown protocol version: 0"},
      {3, false, "127.0.0.1:443", "", "missing users"},
      {2, false, "", "ALL", "missing default handshake information"},
      {2, false, "", "all", "missing default handshake information"},
      {3, true, "", "authed", ""},
      {1, false, "example.com:443", "", ""},
  };
  for (const auto& c : tls_cases) {
    auto o = Item(std::to_string(FreePort()), "aes-128-gcm");
    o.ShadowTLS.Enable = true;
    o.ShadowTLS.Version = c.version;
    if (c.users) o.ShadowTLS.Users = std::vector<shadowsocks::ShadowTLSUser>{{"u", "p"}};
    o.ShadowTLS.Handshake.Dest = c.dest;
    o.ShadowTLS.WildcardSNI = c.wildcard;
    auto bad = NewShadowSocks(o);
    ASSERT_TRUE(bad);
    auto started = (*bad)->Listen(TheTunnel());
    EXPECT_EQ(started ? "" : started.error().Text(), c.err) << c.version << " " << c.wildcard;
    // Only the rows that started hold open sockets.
    if (started) (void)(*bad)->Close();
  }

  // The password is percent-decoded, so "p%40ss" becomes "p@ss", while the unescaped "@" separates
  // it from the host. A missing host name is kept as ":8388", not filled in.
  auto url = ParseSSURL("ss://aes-128-gcm:p%40ss@:8388");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, ":8388");
  EXPECT_EQ(url->user, "aes-128-gcm");
  EXPECT_EQ(url->password, "p@ss");
  // Empty text is accepted and is not an error.
  auto empty = ParseSSURL("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->host, "");
}

}  // namespace
}  // namespace zentra::listener::sing_shadowsocks
