// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapter/outbound/trojan.h"

#include <fstream>

#include <gtest/gtest.h>

#include "adapter/outbound/tls_front_testing.h"
#include "adapter/outbound/v2ray_testing.h"
#include "common/structure/structure.h"
#include "common/value/value.h"
#include "transport/stream-tls/stream_tls.h"

namespace zentra::adapter::outbound {
namespace {

namespace net = common::net;
namespace sstest = transport::shadowsocks::sstest;
using net::socket::RunTask;
using sstest::Bytes;

Result<std::shared_ptr<Trojan>> TrojanFromYAML(const std::string& yaml) {
  auto v = common::value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  TrojanOption o;
  if (auto r = common::structure::ProxyDecoder().Decode(*v->Get<common::value::Map>(), o); !r) return Fail(r.error());
  return NewTrojan(o);
}

TEST(Trojan, EntryChecks) {
  const std::string head = "{name: t, server: 127.0.0.1, port: 443, password: pw";
  struct Case {
    std::string rest;
    std::string err;
  };
  const Case cases[] = {
      {"}", ""},
      {", network: ws, ws-opts: {path: /t, headers: {host: a.example}}}", ""},
      {", network: h2}", ""},
      {", fingerprint: chrome}",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
       "`client-fingerprint`"},
      {", fingerprint: abcd}", "fingerprint string length error,need sha256 fingerprint"},
      {", network: grpc, grpc-opts: {grpc-service-name: svc}}", ""},
      {", reality-opts: {public-key: abc}}", "invalid REALITY public key"},
      {", ech-opts: {enable: true}}", ""},
      {", network: ws, ech-opts: {enable: true, config: AAAA}}", ""},
      {", ech-opts: {enable: true, config: '@bad'}}",
       "base64 decode ech config string failed: illegal base64 data at input byte 0"},
      {", ech-opts: {enable: false, config: '@bad'}}", ""},
      {", network: grpc, ech-opts: {enable: true}}", ""},
      {", ss-opts: {enabled: true}}", "empty password"},
      {", ss-opts: {enabled: true, password: x}}", "trojan: ss-opts is not supported yet"},
  };
  for (const auto& c : cases) {
    auto a = TrojanFromYAML(head + c.rest);
    EXPECT_EQ(a ? "" : a.error().Text(), c.err) << c.rest;
  }
  auto a = TrojanFromYAML("{name: t, server: 127.0.0.1, port: 443, password: password, udp: true}");
  ASSERT_TRUE(a);
  EXPECT_EQ(std::string((*a)->HexPassword().begin(), (*a)->HexPassword().end()),
            "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01");
  EXPECT_TRUE((*a)->SupportUDP());
  EXPECT_EQ((*a)->Addr(), "127.0.0.1:443");
}

// A trojan server on a loopback port with a certificate for
// v2test::kHost.
struct TrojanServer {
  v2test::Certificate cert;
  std::uint16_t port = 0;
  std::unique_ptr<zentra::testing::Peer> peer;

  explicit TrojanServer(const std::string& password) {
    if (cert.pin.empty()) return;
    port = sstest::FreePort();
    const auto fallback = sstest::FreePort();
    const auto config = cert.dir.Write("server.json", fmt::format(R"({{
  "run_type": "server", "local_addr": "127.0.0.1", "local_port": {}, "remote_addr": "127.0.0.1",
  "remote_port": {}, "password": ["{}"], "log_level": 3,
  "ssl": {{"cert": "{}", "key": "{}", "alpn": ["h2", "http/1.1"]}},
  "tcp": {{"no_delay": true}}
}})",
                                                                  port, fallback, password, cert.CertFile(),
                                                                  cert.KeyFile()));
    peer = std::make_unique<zentra::testing::Peer>(std::vector<std::string>{"/usr/bin/trojan", "-c", config}, port);
  }
};

TrojanOption TrojanOpts(std::uint16_t port, const std::string& pin) {
  TrojanOption o;
  o.Name = "tj";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = v2test::kTrojanPassword;
  o.SNI = v2test::kHost;
  o.Fingerprint = pin;
  o.UDP = true;
  return o;
}
TrojanOption TrojanOpts(const TrojanServer& s) { return TrojanOpts(s.port, s.cert.pin); }

Bytes TrojanEchoThrough(Trojan& a, const Bytes& payload, std::string* err = nullptr) {
  std::string chain;
  auto back = v2test::EchoThrough(a, payload, err, &chain);
  if (err == nullptr || err->empty()) {
    EXPECT_EQ(chain, "tj");
  }
  return back;
}

// 300 kB both ways at once: reads meet TLS records of writes still going out.
TEST(Trojan, LargeStreamThroughTrojanServer) {
  if (!sstest::Installed("/usr/bin/trojan", "trojan")) return;
  TrojanServer server("trojan-password");
  ASSERT_TRUE(server.peer && server.peer->Ready());
  const Bytes payload = sstest::Payload(300000, 5);
  auto a = NewTrojan(TrojanOpts(server));
  ASSERT_TRUE(a) << a.error().Text();
  const auto back = TrojanEchoThrough(**a, payload);
  EXPECT_TRUE(back == payload) << "got " << back.size() << " of " << payload.size();
}

TEST(Trojan, StreamsThroughTrojanServer) {
  if (!sstest::Installed("/usr/bin/trojan", "trojan")) return;
  TrojanServer server("trojan-password");
  ASSERT_TRUE(server.peer && server.peer->Ready());
  const Bytes payload = sstest::Payload(8000, 5);  // the 300 kB case is above
  // The pinned certificate.
  {
    auto a = NewTrojan(TrojanOpts(server));
    ASSERT_TRUE(a) << a.error().Text();
    std::string err;
    const auto back = TrojanEchoThrough(**a, payload, &err);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(back == payload) << "got " << back.size() << " of " << payload.size();
  }
  // skip-cert-verify without a pin.
  {
    auto o = TrojanOpts(server);
    o.Fingerprint.clear();
    o.SkipCertVerify = true;
    auto a = NewTrojan(o);
    const auto back = TrojanEchoThrough(**a, payload);
    EXPECT_TRUE(back == payload) << "got " << back.size() << " of " << payload.size();
  }
  // Another certificate's pin, and no pin and no skip (an unknown issuer).
  for (const std::string& pin : {std::string(64, 'a'), std::string()}) {
    auto o = TrojanOpts(server);
    o.Fingerprint = pin;
    auto a = NewTrojan(o);
    std::string err;
    TrojanEchoThrough(**a, payload, &err);
    if (!pin.empty())
      EXPECT_NE(err.find("certificate fingerprints do not match"), std::string::npos) << err;
    else
      EXPECT_NE(err.find("connect error"), std::string::npos) << err;
  }
  // A wrong password: the server treats the stream as foreign and hands it to
  // its fallback, which is closed, so nothing echoes.
  {
    auto o = TrojanOpts(server);
    o.Password = "wrong";
    auto a = NewTrojan(o);
    const auto back = TrojanEchoThrough(**a, Bytes(100, 1));
    EXPECT_TRUE(back.empty());
  }
}

TEST(Trojan, ALPNByOption) {
  if (!sstest::Installed("/usr/bin/trojan", "trojan")) return;
  TrojanServer server("trojan-password");
  ASSERT_TRUE(server.peer && server.peer->Ready());
  struct Case {
    std::optional<std::vector<std::string>> alpn;
    std::string negotiated;
  };
  const std::vector<Case> cases{
      {std::nullopt, "h2"},
      {std::vector<std::string>{"http/1.1"}, "http/1.1"},
      {std::vector<std::string>{}, ""},
  };
  for (const auto& c : cases) {
    auto o = TrojanOpts(server);
    o.ALPN = c.alpn;
    auto a = NewTrojan(o);
    RunTask([&](auto) -> Task<void> {
      const net::Addr at{"tcp", "127.0.0.1", server.port};
      auto tcp = co_await net::socket::TcpConn::Dial(at);
      EXPECT_TRUE(tcp);
      if (!tcp) co_return;
      constant::Metadata m;
      m.Host = "example.test";
      m.DstPort = 80;
      const auto ctx = context::Context::Background();
      auto up = co_await (*a)->StreamConnContext(ctx, std::move(*tcp), m);
      EXPECT_TRUE(up) << up.error().Text();
      if (!up) co_return;
      EXPECT_EQ(transport::stream_tls::NegotiatedProtocol(**up), c.negotiated);
      (void)(*up)->Close();
    });
  }
}

TEST(Trojan, DatagramsThroughTrojanServer) {
  if (!sstest::Installed("/usr/bin/trojan", "trojan")) return;
  TrojanServer server("trojan-password");
  ASSERT_TRUE(server.peer && server.peer->Ready());
  auto a = *NewTrojan(TrojanOpts(server));
  std::vector<Bytes> back;
  RunTask([&](auto ex) -> Task<void> {
    sstest::UdpEchoServer echo(ex);
    constant::Metadata m;
    m.NetWork = constant::NetWork::UDP;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    m.DstPort = echo.Port();
    const auto ctx = context::Context::Background();
    auto pc = co_await a->ListenPacketContext(ctx, m);
    EXPECT_TRUE(pc) << pc.error().Text();
    if (!pc) co_return;
    const net::Addr dest{"udp", "127.0.0.1", echo.Port()};
    // 8193 bytes leave as two frames, so two datagrams of 8192 and 1 bytes.
    const Bytes big = sstest::Payload(8193, 4);
    EXPECT_TRUE(co_await (*pc)->WriteTo(std::as_bytes(std::span(big)), dest));
    std::vector<std::byte> buf(65536);
    for (int i = 0; i < 2; ++i) {
      (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
      auto got = co_await (*pc)->ReadFrom(buf);
      EXPECT_TRUE(got) << got.error().Text();
      if (!got) break;
      EXPECT_EQ(got->from.String(), dest.String());
      back.emplace_back(reinterpret_cast<std::uint8_t*>(buf.data()),
                        reinterpret_cast<std::uint8_t*>(buf.data()) + got->size);
    }
    (void)(*pc)->Close();
    echo.Stop();
  });
  const Bytes big = sstest::Payload(8193, 4);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], Bytes(big.begin(), big.begin() + 8192));
  EXPECT_EQ(back[1], Bytes(big.begin() + 8192, big.end()));
}

// v2ray's trojan inbound over WebSocket on TLS; and gun calls on TLS to our
// gun front, which hands each call's stream to v2ray's plain trojan inbound.
std::string ReadAll(const std::string& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

// ECH on the tls network (no client fingerprint: our plain hello) and the ws
// one (a Chrome hello): our TLS 1.3 server with the ECH key in front of a
// v2ray trojan server without TLS; the front sees the inner name.
TEST(Trojan, EchThroughOurServerToV2ray) {
  if (!sstest::Installed("/usr/bin/v2ray", "v2ray")) return;
  const Bytes payload = sstest::Payload(100000, 4);
  for (const std::string network : {"tls", "ws"}) {
    SCOPED_TRACE(network);
    v2test::V2rayServer server("trojan", network == "ws" ? "plain-ws" : "plain");
    ASSERT_TRUE(server.Ready());
    auto ech = fronttest::MakeEchServer(ReadAll(server.cert.CertFile()), ReadAll(server.cert.KeyFile()),
                                        "public.example.test");
    fronttest::EchNames seen;
    fronttest::RelayFront front(
        [&](net::ConnPtr c) { return fronttest::EchUnwrap(&ech.server, &seen, std::move(c)); }, server.port);
    auto o = TrojanOpts(front.Port(), server.cert.pin);
    o.Network = network;
    o.ClientFingerprint = network == "ws" ? "chrome" : "";
    o.ECHOpts = {true, ech.config_list};
    if (network == "ws") o.WSOpts.Path = "/v2";
    auto a = NewTrojan(o);
    ASSERT_TRUE(a) << a.error().Text();
    std::string err, chain;
    const auto back = v2test::EchoThrough(**a, payload, &err, &chain, [a = *a] { (void)a->Close(); });
    EXPECT_EQ(err, "");
    EXPECT_TRUE(back == payload) << "got " << back.size() << " of " << payload.size();
    std::lock_guard lock(seen.mu);
    ASSERT_FALSE(seen.names.empty());
    EXPECT_EQ(seen.names.front(), v2test::kHost);
  }
}

TEST(Trojan, StreamsAndDatagramsThroughV2ray) {
  if (!sstest::Installed("/usr/bin/v2ray", "v2ray")) return;
  const Bytes payload = sstest::Payload(300000, 8);
  const std::vector<Bytes> datagrams{sstest::Payload(1000, 1), sstest::Payload(1, 2), sstest::Payload(1400, 3)};
  for (const std::string network : {"ws", "grpc"}) {
    SCOPED_TRACE(network);
    v2test::V2rayServer server("trojan", network == "ws" ? "ws" : "plain");
    ASSERT_TRUE(server.Ready());
    std::unique_ptr<v2test::GunFront> front;
    auto o = TrojanOpts(server.port, server.cert.pin);
    o.Network = network;
    if (network == "ws") {
      o.WSOpts.Path = "/v2";
    } else {
      front = std::make_unique<v2test::GunFront>(server.cert, server.port, "tj.tunnel");
      o.Port = front->Port();
      o.GrpcOpts.GrpcServiceName = "tj.tunnel";
    }
    // Pooled gun connections would keep a round's loop going: each round has
    // an adapter of its own, closed at its end.
    auto round = [&](const std::function<void(Trojan&, const v2test::Done&)>& run) {
      auto a = NewTrojan(o);
      ASSERT_TRUE(a) << a.error().Text();
      run(**a, [a = *a] { (void)a->Close(); });
    };
    round([&](Trojan& a, const v2test::Done& done) {
      std::string err, chain;
      const auto back = v2test::EchoThrough(a, payload, &err, &chain, done);
      EXPECT_EQ(err, "");
      EXPECT_EQ(chain, "tj");
      EXPECT_TRUE(back == payload) << "got " << back.size() << " of " << payload.size();
    });
    round([&](Trojan& a, const v2test::Done& done) {
      EXPECT_EQ(v2test::DatagramsThrough(a, datagrams, done), datagrams);
    });
    if (front) {
      // Streams open at the same time share one HTTP/2 connection.
      const int before = front->Accepted();
      const std::vector<Bytes> each{sstest::Payload(5000, 1), sstest::Payload(70000, 2)};
      round([&](Trojan& a, const v2test::Done& done) { EXPECT_EQ(v2test::EchoEachThrough(a, each, done), each); });
      EXPECT_EQ(front->Accepted() - before, 1);
    }
  }
}

}  // namespace
}  // namespace zentra::adapter::outbound
