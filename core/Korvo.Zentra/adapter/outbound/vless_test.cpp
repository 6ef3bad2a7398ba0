// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapter/outbound/vless.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "common/net/socket/udp_conn.h"
#include "transport/packetaddr/packetaddr.h"

#include "adapter/outbound/v2ray_testing.h"
#include "common/structure/structure.h"
#include "common/value/value.h"

namespace zentra::adapter::outbound {
namespace {

namespace net = common::net;
namespace sstest = transport::shadowsocks::sstest;
using net::socket::RunTask;
using sstest::Bytes;

using v2test::kId;

// Runs an entry through three stages: YAML parsing, decoding into the option struct, then
// NewVless. A failure at any of them comes back as the same kind of Result, so a caller can
// compare one error text without knowing which stage refused. The text must have a mapping at its
// root, because the result of Get is dereferenced directly.
Result<std::shared_ptr<Vless>> VlessFromYAML(const std::string& yaml) {
  auto v = common::value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  VlessOption o;
  if (auto r = common::structure::ProxyDecoder().Decode(*v->Get<common::value::Map>(), o); !r) return Fail(r.error());
  return NewVless(o);
}

// Checks which entries NewVless accepts and the exact text it refuses the others with. The shared
// head leaves its brace open and each case closes it, so a new case has to end in "}".
TEST(Vless, EntryChecks) {
  const std::string head = std::string("{name: v, server: 127.0.0.1, port: 443, uuid: ") + kId;
  struct Case {
    std::string rest;
    std::string err;
  };
  // An empty err means the entry must be accepted. The flow cases show a cut at 16 characters:
  // "xtls-rprx-direct-udp443" is refused under its first 16, "xtls-rprx-direct", while the vision
  // flow passes with the same suffix.
  const Case cases[] = {
      {"}", ""},
      {", flow: xtls}", ""},  // shorter than 16: ignored
      {", flow: xtls-rprx-direct-udp443}", "unsupported xtls flow type: xtls-rprx-direct"},
      {", flow: xtls-rprx-vision-udp443}", ""},
      {", encryption: none}", ""},
      {", encryption: mlkem768x25519plus.native.0rtt.abc}",
       "failed to use encryption: empty nfsPKeysBytes"},
      {", encryption: mlkem768x25519plus.native.2rtt.abc}",
       "invaild vless encryption value: mlkem768x25519plus.native.2rtt.abc"},
      {", encryption: mlkem768x25519plus.native.0rtt.c1Kv2fRk6kUyWZuMnXSbBUgLlzl7Tc9LwPEV3ZvyPH0}", ""},
      {", reality-opts: {public-key: abc}}", "invalid REALITY public key"},
      {", network: grpc, tls: true, grpc-opts: {grpc-service-name: svc}}", ""},
      {", network: http, http-opts: {path: [/a]}}", ""},
      {", network: ws, tls: true, ws-opts: {path: /v}}", ""},
      {", network: h2}", ""},
      {", tls: true, ech-opts: {enable: true}}", ""},
      {", network: ws, tls: true, ech-opts: {enable: true, config: '@bad'}}",
       "base64 decode ech config string failed: illegal base64 data at input byte 0"},
      {", network: grpc, tls: true, ech-opts: {enable: true}}", ""},
      {", xudp: true}", ""},
      {", packet-encoding: packetaddr}", ""},
      {", tls: true, fingerprint: chrome}",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
       "`client-fingerprint`"},
  };
  for (const auto& c : cases) {
    auto a = VlessFromYAML(head + c.rest);
    // One comparison catches both mistakes: an entry that should pass yields its error text
    // against "", and one that should fail but passes yields "" against the expected text.
    EXPECT_EQ(a ? "" : a.error().Text(), c.err) << c.rest;
  }
}

// One Metadata is changed step by step, so the order of the checks matters: each step relies on
// the fields left by the one before.
TEST(Vless, DestinationRecord) {
  constant::Metadata m;
  m.DstIP = *common::netip::ParseAddr("1.2.3.4");
  m.DstPort = 443;
  auto d = *ParseVlessAddr(m, false);
  EXPECT_EQ(d.AddrType, 1);
  EXPECT_EQ(d.Addr, (Bytes{1, 2, 3, 4}));
  m.DstIP = *common::netip::ParseAddr("::1");
  // The address types used here are 1 for IPv4, 2 for a domain and 3 for IPv6.
  EXPECT_EQ(ParseVlessAddr(m, false)->AddrType, 3);
  m.Host = "a.test";
  // DstIP still holds ::1 at this point, so the domain record shows that a host name wins over a
  // valid address.
  d = *ParseVlessAddr(m, false);
  EXPECT_EQ(d.AddrType, 2);
  // A domain is stored behind one length byte: "a.test" has six characters, hence the leading 6.
  EXPECT_EQ(d.Addr, (Bytes{6, 'a', '.', 't', 'e', 's', 't'}));
  m.Host = std::string(256, 'a');
  // 256 characters are one more than a length byte can express (255), so the record is refused
  // rather than cut.
  EXPECT_FALSE(ParseVlessAddr(m, false));
  // Without the host the record falls back to the address again; now the network is UDP and xudp
  // is asked for, which together set Mux.
  m.Host.clear();
  m.NetWork = constant::NetWork::UDP;
  EXPECT_TRUE(ParseVlessAddr(m, true)->Mux);
}

VlessOption VlessOpts(std::uint16_t port, const std::string& pin) {
  VlessOption o;
  o.Name = "vl";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = kId;
  o.TLS = true;
  o.ServerName = v2test::kHost;
  o.Fingerprint = pin;
  o.UDP = true;
  return o;
}

TEST(Vless, StreamsAndDatagramsThroughV2ray) {
  // Without an installed v2ray the test returns early and counts as passed, here and in the other
  // tests that need it.
  if (!sstest::Installed("/usr/bin/v2ray", "v2ray")) return;
  const Bytes payload = sstest::Payload(200000, 6);
  // The server relays a framed datagram of more than its 2 KiB buffer in
  // pieces, so the datagrams here stay within one buffer.
  const std::vector<Bytes> datagrams{sstest::Payload(1000, 1), sstest::Payload(1, 2), sstest::Payload(1400, 3)};
  for (const std::string network : {"tcp", "ws", "h2", "http"}) {
    SCOPED_TRACE(network);
    v2test::V2rayServer server("vless", network == "h2" ? "http" : network == "http" ? "tcp-http" : network);
    ASSERT_TRUE(server.Ready());
    auto o = VlessOpts(server.port, server.cert.pin);
    if (network == "ws") {
      o.Network = "ws";
      o.WSOpts.Path = "/v2";
    } else if (network == "h2") {
      o.Network = "h2";
      // The host list comes first, then the path.
      o.HTTP2Opts = {{v2test::kHost}, "/v2"};
    } else if (network == "http") {
      o.Network = "http";
      o.HTTPOpts.Path = {"/obfs"};
      o.HTTPOpts.Headers = {{"Host", {"www.example.test"}}};
    }
    auto a = NewVless(o);
    ASSERT_TRUE(a) << a.error().Text();
    std::string err;
    const auto back = v2test::EchoThrough(**a, payload, &err);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(back == payload) << "got " << back.size() << " of " << payload.size();
    const auto got = v2test::DatagramsThrough(**a, datagrams);
    // Compares the whole list, so a lost, merged, split or reordered datagram fails the test.
    EXPECT_EQ(got, datagrams);
  }
}

// gun calls on TLS end at our gun front, which hands each call's stream to
// v2ray's plain VLESS inbound: the VLESS framing crosses the gun carrier.
TEST(Vless, StreamsAndDatagramsOverGunToV2ray) {
  if (!sstest::Installed("/usr/bin/v2ray", "v2ray")) return;
  v2test::V2rayServer server("vless", "plain");
  ASSERT_TRUE(server.Ready());
  v2test::GunFront front(server.cert, server.port, "vl.tunnel");
  // The adapter dials the front, not v2ray, yet pins the server's certificate, because the front
  // was given that same certificate.
  auto o = VlessOpts(front.Port(), server.cert.pin);
  o.Network = "grpc";
  o.GrpcOpts.GrpcServiceName = "vl.tunnel";
  // Pooled gun connections would keep a round's loop going: each round has an
  // adapter of its own, closed at its end.
  auto round = [&](const std::function<void(Vless&, const v2test::Done&)>& run) {
    // The options are captured by reference, so a change made to o between rounds takes effect in
    // the next one.
    auto a = NewVless(o);
    ASSERT_TRUE(a) << a.error().Text();
    // The callback holds its own shared pointer, so the adapter stays alive until the callback
    // itself is released, even after this lambda has returned.
    run(**a, [a = *a] { (void)a->Close(); });
  };
  const Bytes payload = sstest::Payload(200000, 7);
  round([&](Vless& a, const v2test::Done& done) {
    std::string err;
    const auto back = v2test::EchoThrough(a, payload, &err, nullptr, done);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(back == payload) << "got " << back.size() << " of " << payload.size();
  });
  const std::vector<Bytes> datagrams{sstest::Payload(1000, 1), sstest::Payload(1, 2)};
  round([&](Vless& a, const v2test::Done& done) { EXPECT_EQ(v2test::DatagramsThrough(a, datagrams, done), datagrams); });
  // Streams open at the same time share one HTTP/2 connection.
  const int before = front.Accepted();
  const std::vector<Bytes> each{sstest::Payload(5000, 1), sstest::Payload(70000, 2), sstest::Payload(10, 3)};
  // The count was taken after the two earlier rounds, so the difference below covers the
  // connections of this round only: three streams, one accepted connection.
  round([&](Vless& a, const v2test::Done& done) { EXPECT_EQ(v2test::EchoEachThrough(a, each, done), each); });
  EXPECT_EQ(front.Accepted() - before, 1);
  // Another certificate's pin fails the call, and with it the stream.
  o.Fingerprint = std::string(64, 'a');
  // The wrong pin is well formed, so NewVless still succeeds, as round asserts. The mismatch shows
  // only when the stream is used, as an empty echo.
  round([&](Vless& a, const v2test::Done& done) {
    EXPECT_TRUE(v2test::EchoThrough(a, Bytes(100, 1), nullptr, nullptr, done).empty());
  });
}

}  // namespace
}  // namespace zentra::adapter::outbound

namespace zentra::adapter::outbound {
namespace {

// One UDP session to two servers: each reply names its own source.
std::vector<std::string> TwoServersThrough(constant::ProxyAdapter& a) {
  // Collects one line per query, such as "query-5000 from 5000", so a caller can compare payload
  // and source port together. On a failed read the error text is added and the loop ends, which
  // leaves fewer than three lines.
  std::vector<std::string> seen;
  net::socket::RunTask([&](auto ex) -> Task<void> {
    sstest::UdpEchoServer one(ex), two(ex);
    constant::Metadata m;
    m.NetWork = constant::NetWork::UDP;
    m.SrcIP = *common::netip::ParseAddr("127.0.0.1");
    m.SrcPort = 40000;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    // The session is opened for the first server only; the second is reached just by the address
    // given to WriteTo.
    m.DstPort = one.Port();
    auto pc = co_await a.ListenPacketContext(context::Context::Background(), m);
    // EXPECT is used in coroutines because the fatal ASSERT forms contain a plain return, which
    // does not compile there.
    EXPECT_TRUE(pc) << pc.error().Text();
    if (pc) {
      std::vector<std::byte> buf(2048);
      // Going back to the first server shows that a query to the second does not disturb the
      // session.
      for (auto port : {one.Port(), two.Port(), one.Port()}) {
        const net::Addr to{"udp", "127.0.0.1", port};
        const std::string q = "query-" + std::to_string(port);
        EXPECT_TRUE(co_await (*pc)->WriteTo(std::as_bytes(std::span(q)), to));
        (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
        auto got = co_await (*pc)->ReadFrom(buf);
        if (!got) {
          seen.push_back(got.error().Text());
          break;
        }
        seen.push_back(std::string(reinterpret_cast<const char*>(buf.data()), got->size) + " from " +
                       std::to_string(got->from.port));
      }
      (void)(*pc)->Close();
    }
    // Both servers are stopped outside the branch, so this also happens when the session could not
    // be opened.
    one.Stop();
    two.Stop();
  });
  return seen;
}

// v2ray 4.34 serves an XUDP session as a Mux.Cool UDP session: it takes the
// new frame (global id included) and keep frames, but sends every datagram to
// the session's first destination and answers without addresses. It judges
// the framing; several destinations are checked against our server half.
TEST(Vless, XudpSessionThroughV2ray) {
  if (!sstest::Installed("/usr/bin/v2ray", "v2ray")) return;
  v2test::V2rayServer server("vless", "plain");
  ASSERT_TRUE(server.Ready());
  auto o = VlessOpts(server.port, server.cert.pin);
  o.TLS = false;
  o.XUDP = true;
  auto a = NewVless(o);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_TRUE((*a)->GetProxyInfo().xudp);
  const auto seen = TwoServersThrough(**a);
  // The size is asserted first, because a timed-out read leaves a shorter list and the indexing
  // below would run past its end.
  ASSERT_EQ(seen.size(), 3u);
  // Cuts the port out of the first line: "query-" is six characters, so in "query-5000 from 5000"
  // the first space is at 10 and 10 - 6 = 4 characters remain, "5000".
  const auto first = seen[0].substr(6, seen[0].find(' ') - 6);
  EXPECT_EQ(seen[0], "query-" + first + " from " + first);
  // The middle line is not compared, since this server answers the second query from the first
  // destination.
  EXPECT_EQ(seen[2], seen[0]);
}

// Packet-addr through v2ray 4.34, whose freedom outbound sends the UDP of
// the marker to our server half; each reply carries its own source.
TEST(Vless, PacketAddrThroughV2rayToOurServerHalf) {
  if (!sstest::Installed("/usr/bin/v2ray", "v2ray")) return;
  std::vector<std::string> seen;
  net::socket::RunTask([&](auto ex) -> Task<void> {
    // Port 0 lets the system choose, so front's real port must be read back from LocalAddr for the
    // config below.
    const net::Addr any{"udp", "127.0.0.1", 0};
    std::shared_ptr<net::PacketConn> front(std::move(*net::socket::UdpConn::Listen(ex, any)));
    std::shared_ptr<net::PacketConn> out(std::move(*net::socket::UdpConn::Listen(ex, any)));
    // The detached relay shares ownership of both sockets and runs beside the test on the same
    // executor; closing them at the end is what stops it.
    asio::co_spawn(ex, transport::packetaddr::Serve(front, out), asio::detached);
    testing::TempDir dir;
    const auto port = sstest::FreePort();
    // Doubled braces are fmt's escape for literal ones. The three single pairs take the inbound
    // port, the user id and front's port, to which the outbound redirects its traffic.
    const auto cfg = dir.Write("config.json", fmt::format(R"({{"log": {{"loglevel": "none"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "vless",
    "settings": {{"clients": [{{"id": "{}"}}], "decryption": "none"}}, "streamSettings": {{"network": "tcp"}}}}],
  "outbounds": [{{"protocol": "freedom", "settings": {{"redirect": "127.0.0.1:{}"}}}}]}})",
                                                          port, kId, front->LocalAddr().port));
    testing::Peer v2({"/usr/bin/v2ray", "-config", cfg}, port);
    EXPECT_TRUE(v2.Ready());
    // No pin is needed, as TLS is switched off on the next line.
    auto o = VlessOpts(port, "");
    o.TLS = false;
    o.PacketEncoding = "packetaddr";
    auto a = NewVless(o);
    EXPECT_TRUE(a);
    if (!a) co_return;
    EXPECT_FALSE((*a)->GetProxyInfo().xudp);
    sstest::UdpEchoServer one(ex), two(ex);
    constant::Metadata m;
    m.NetWork = constant::NetWork::UDP;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    m.DstPort = one.Port();
    auto pc = co_await (*a)->ListenPacketContext(context::Context::Background(), m);
    EXPECT_TRUE(pc) << pc.error().Text();
    if (pc) {
      std::vector<std::byte> buf(2048);
      for (auto p : {one.Port(), two.Port()}) {
        const net::Addr to{"udp", "127.0.0.1", p};
        const std::string q = "q" + std::to_string(p);
        EXPECT_TRUE(co_await (*pc)->WriteTo(std::as_bytes(std::span(q)), to));
        (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
        auto got = co_await (*pc)->ReadFrom(buf);
        if (!got) {
          seen.push_back(got.error().Text());
          break;
        }
        // The payload and the source port must both match, so a reply delivered under the marker's
        // address counts as wrong.
        seen.push_back(std::string(reinterpret_cast<const char*>(buf.data()), got->size) == q &&
                               got->from.port == p
                           ? "ok"
                           : "wrong");
      }
      // A name cannot be carried.
      const net::Addr name{"udp", "dns.test", 53};
      EXPECT_FALSE(co_await (*pc)->WriteTo(std::as_bytes(std::span(std::string_view("x"))), name));
      (void)(*pc)->Close();
    }
    one.Stop();
    two.Stop();
    (void)front->Close();
    (void)out->Close();
  });
  // A read error is stored as its text, so a failure here prints the reason along with the
  // results.
  EXPECT_EQ(seen, (std::vector<std::string>{"ok", "ok"}));
}

}  // namespace
}  // namespace zentra::adapter::outbound
