// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapter/outbound/vless.h"

#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "common/structure/structure.h"
#include "common/value/value.h"
#include "testing/shell.h"
#include "transport/shadowsocks/core/peer_testing.h"

namespace zentra::adapter::outbound {
namespace {

namespace net = common::net;
namespace sstest = transport::shadowsocks::sstest;
using net::socket::RunTask;
using sstest::Bytes;

const char kId[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

Result<std::shared_ptr<Vless>> FromYAML(const std::string& yaml) {
  auto v = common::value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  VlessOption o;
  if (auto r = common::structure::ProxyDecoder().Decode(*v->Get<common::value::Map>(), o); !r) return Fail(r.error());
  return NewVless(o);
}

TEST(Vless, EntryChecks) {
  const std::string head = std::string("{name: v, server: 127.0.0.1, port: 443, uuid: ") + kId;
  struct Case {
    std::string rest;
    std::string err;
  };
  const Case cases[] = {
      {"}", ""},
      {", flow: xtls}", ""},  // shorter than 16: ignored
      {", flow: xtls-rprx-direct-udp443}", "unsupported xtls flow type: xtls-rprx-direct"},
      {", flow: xtls-rprx-vision-udp443}", "vless: flow \"xtls-rprx-vision\" is not supported yet"},
      {", encryption: none}", ""},
      {", encryption: mlkem768x25519plus.native.0rtt.abc}", "vless: encryption is not supported yet"},
      {", reality-opts: {public-key: abc}}", "vless: reality-opts is not supported yet"},
      {", network: grpc}", "vless: network \"grpc\" is not supported yet"},
      {", network: ws, tls: true, ws-opts: {path: /v}}", ""},
      {", network: h2}", ""},
      {", xudp: true}", "vless: xudp is not supported yet"},
      {", packet-encoding: packetaddr}", "vless: packet-addr is not supported yet"},
      {", tls: true, fingerprint: chrome}",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
       "`client-fingerprint`"},
  };
  for (const auto& c : cases) {
    auto a = FromYAML(head + c.rest);
    EXPECT_EQ(a ? "" : a.error().Text(), c.err) << c.rest;
  }
}

TEST(Vless, DestinationRecord) {
  constant::Metadata m;
  m.DstIP = *common::netip::ParseAddr("1.2.3.4");
  m.DstPort = 443;
  auto d = *ParseVlessAddr(m, false);
  EXPECT_EQ(d.AddrType, 1);
  EXPECT_EQ(d.Addr, (Bytes{1, 2, 3, 4}));
  m.DstIP = *common::netip::ParseAddr("::1");
  EXPECT_EQ(ParseVlessAddr(m, false)->AddrType, 3);
  m.Host = "a.test";
  d = *ParseVlessAddr(m, false);
  EXPECT_EQ(d.AddrType, 2);
  EXPECT_EQ(d.Addr, (Bytes{6, 'a', '.', 't', 'e', 's', 't'}));
  m.Host = std::string(256, 'a');
  EXPECT_FALSE(ParseVlessAddr(m, false));
  m.Host.clear();
  m.NetWork = constant::NetWork::UDP;
  EXPECT_TRUE(ParseVlessAddr(m, true)->Mux);
}

// v2ray with one VLESS inbound on a loopback port: TLS, or WebSocket on TLS
// at /vl, with a certificate for vless.example.test.
struct V2rayServer {
  zentra::testing::TempDir dir;
  std::string pin;
  std::uint16_t port = 0;
  std::unique_ptr<zentra::testing::Peer> peer;

  V2rayServer(const std::string& protocol, const std::string& network) {
    const auto made = zentra::testing::RunShell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=vless.example.test -addext subjectAltName=DNS:vless.example.test -keyout " +
        dir.path + "/key.pem -out " + dir.path + "/cert.pem 2>&1 && openssl x509 -in " + dir.path +
        "/cert.pem -outform der | sha256sum");
    EXPECT_EQ(made.status, 0) << made.output;
    if (made.output.size() < 68) return;
    pin = made.output.substr(made.output.size() - 64 - 4, 64);
    port = sstest::FreePort();
    const std::string clients = protocol == "vless"
                                    ? fmt::format(R"("clients": [{{"id": "{}"}}], "decryption": "none")", kId)
                                    : R"("clients": [{"password": "trojan-password"}])";
    const std::string ws = network == "ws" ? R"(, "wsSettings": {"path": "/vl"})" : "";
    const auto config = dir.Write("config.json", fmt::format(R"({{
  "log": {{"loglevel": "none"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "{}", "settings": {{{}}},
    "streamSettings": {{"network": "{}", "security": "tls",
      "tlsSettings": {{"certificates": [{{"certificateFile": "{}/cert.pem", "keyFile": "{}/key.pem"}}]}}{}}}}}],
  "outbounds": [{{"protocol": "freedom"}}]
}})",
                                                             port, protocol, clients, network == "ws" ? "ws" : "tcp",
                                                             dir.path, dir.path, ws));
    peer = std::make_unique<zentra::testing::Peer>(
        std::vector<std::string>{"/usr/bin/v2ray", "-config", config}, port);
  }
};

Bytes EchoThrough(constant::ProxyAdapter& a, const Bytes& payload, std::string* err = nullptr) {
  Bytes back;
  RunTask([&](auto ex) -> Task<void> {
    sstest::EchoServer echo(ex);
    constant::Metadata m;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    m.DstPort = echo.Port();
    const auto ctx = context::Context::Background();
    auto c = co_await a.DialContext(ctx, m);
    if (err) *err = c ? "" : c.error().Text();
    if (c) {
      back = co_await sstest::RoundTrip(**c, payload);
      (void)(*c)->Close();
    }
    echo.Stop();
  });
  return back;
}

std::vector<Bytes> DatagramsThrough(constant::ProxyAdapter& a, const std::vector<Bytes>& sent) {
  std::vector<Bytes> back;
  RunTask([&](auto ex) -> Task<void> {
    sstest::UdpEchoServer echo(ex);
    constant::Metadata m;
    m.NetWork = constant::NetWork::UDP;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    m.DstPort = echo.Port();
    const auto ctx = context::Context::Background();
    auto pc = co_await a.ListenPacketContext(ctx, m);
    EXPECT_TRUE(pc) << pc.error().Text();
    if (!pc) co_return;
    const net::Addr dest{"udp", "127.0.0.1", echo.Port()};
    std::vector<std::byte> buf(65536);
    for (const auto& p : sent) {
      EXPECT_TRUE(co_await (*pc)->WriteTo(std::as_bytes(std::span(p)), dest));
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
  return back;
}

TEST(Vless, StreamsAndDatagramsThroughV2ray) {
  if (!sstest::Installed("/usr/bin/v2ray", "v2ray")) return;
  const Bytes payload = sstest::Payload(200000, 6);
  // The server relays a framed datagram of more than its 2 KiB buffer in
  // pieces, so the datagrams here stay within one buffer.
  const std::vector<Bytes> datagrams{sstest::Payload(1000, 1), sstest::Payload(1, 2), sstest::Payload(1400, 3)};
  for (const std::string network : {"tcp", "ws"}) {
    SCOPED_TRACE(network);
    V2rayServer server("vless", network);
    ASSERT_TRUE(server.peer && server.peer->Ready());
    VlessOption o;
    o.Name = "vl";
    o.Server = "127.0.0.1";
    o.Port = server.port;
    o.UUID = kId;
    o.TLS = true;
    o.ServerName = "vless.example.test";
    o.Fingerprint = server.pin;
    o.UDP = true;
    if (network == "ws") {
      o.Network = "ws";
      o.WSOpts.Path = "/vl";
    }
    auto a = NewVless(o);
    ASSERT_TRUE(a) << a.error().Text();
    std::string err;
    const auto back = EchoThrough(**a, payload, &err);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(back == payload) << "got " << back.size() << " of " << payload.size();
    const auto got = DatagramsThrough(**a, datagrams);
    EXPECT_EQ(got, datagrams);
  }
}

}  // namespace
}  // namespace zentra::adapter::outbound
