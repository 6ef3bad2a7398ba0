// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapter/outbound/vmess.h"

#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "testing/peer.h"
#include "testing/shell.h"
#include "transport/shadowsocks/core/peer_testing.h"

namespace zentra::adapter::outbound {
namespace {

namespace net = common::net;
namespace sstest = transport::shadowsocks::sstest;
using net::socket::RunTask;
using sstest::Bytes;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

Result<std::shared_ptr<Vmess>> FromYAML(const std::string& yaml) {
  auto v = common::value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  VmessOption o;
  if (auto r = common::structure::ProxyDecoder().Decode(*v->Get<common::value::Map>(), o); !r) return Fail(r.error());
  return NewVmess(o);
}

TEST(Vmess, EntryChecks) {
  const std::string head = "{name: v, server: 127.0.0.1, port: 1, alterId: 0, ";
  auto named = FromYAML(head + "uuid: quarn-user, cipher: AUTO}");
  ASSERT_TRUE(named) << named.error().Text();
  EXPECT_EQ((*named)->Type(), constant::AdapterType::Vmess);
  auto bad = FromYAML(head + "uuid: " + kUUID + ", cipher: rc4}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown security type: rc4");
  auto missing = FromYAML("{name: v, server: 127.0.0.1, port: 1, uuid: x, cipher: auto}");
  EXPECT_FALSE(missing);
  auto grpc = FromYAML(head + "uuid: x, cipher: auto, network: grpc}");
  ASSERT_FALSE(grpc);
  EXPECT_EQ(grpc.error().Text(), "vmess 127.0.0.1:1 network grpc is not supported yet");
  // XUDP and packet-addr fall back to plain VMess UDP for now.
  auto x = FromYAML(head + "uuid: x, cipher: auto, packet-encoding: xudp, packet-addr: true}");
  ASSERT_TRUE(x);
  EXPECT_FALSE((*x)->option().XUDP);
  EXPECT_FALSE((*x)->option().PacketAddr);
}

struct V2ray {
  testing::TempDir dir;
  std::uint16_t port = testing::FreePort();
  std::unique_ptr<testing::Peer> peer;
  explicit V2ray(const std::string& stream_settings = "{}") {
    const std::string cfg = R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                            std::to_string(port) + R"(,"protocol":"vmess","settings":{"clients":[{"id":")" + kUUID +
                            R"(","alterId":0}]},"streamSettings":)" + stream_settings +
                            R"(}],"outbounds":[{"protocol":"freedom"}]})";
    peer = std::make_unique<testing::Peer>(
        std::vector<std::string>{"v2ray", "-config", dir.Write("config.json", cfg)}, port);
  }
};

std::shared_ptr<Vmess> Adapter(std::uint16_t port, const std::string& cipher) {
  VmessOption o;
  o.Name = "vm";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = kUUID;
  o.Cipher = cipher;
  o.UDP = true;
  auto a = NewVmess(o);
  EXPECT_TRUE(a) << a.error().Text();
  return a ? *a : nullptr;
}

TEST(Vmess, StreamsAndDatagramsThroughV2ray) {
  ASSERT_FALSE(testing::FindProgram("v2ray").empty()) << "v2ray missing: run scripts/install-deps.sh";
  V2ray v2;
  ASSERT_TRUE(v2.peer->Ready());
  for (const char* cipher : {"aes-128-gcm", "chacha20-poly1305", "none", "zero"}) {
    SCOPED_TRACE(cipher);
    auto a = Adapter(v2.port, cipher);
    ASSERT_TRUE(a);
    Bytes back, dgram;
    const Bytes payload = sstest::Payload(50000, 5);
    RunTask([&](auto ex) -> Task<void> {
      sstest::EchoServer echo(ex);
      constant::Metadata m;
      m.DstIP = *common::netip::ParseAddr("127.0.0.1");
      m.DstPort = echo.Port();
      const auto ctx = context::Context::Background();
      auto c = co_await a->DialContext(ctx, m);
      EXPECT_TRUE(c) << c.error().Text();
      if (c) {
        EXPECT_EQ((*c)->Chains().String(), "vm");
        (void)(*c)->SetDeadline(net::Clock::now() + std::chrono::seconds(10));
        back = co_await sstest::RoundTrip(**c, payload);
        (void)(*c)->Close();
      }
      echo.Stop();
    });
    EXPECT_TRUE(back == payload) << back.size();
    RunTask([&](auto ex) -> Task<void> {
      sstest::UdpEchoServer echo(ex);
      constant::Metadata m;
      m.NetWork = constant::NetWork::UDP;
      m.DstIP = *common::netip::ParseAddr("127.0.0.1");
      m.DstPort = echo.Port();
      const auto ctx = context::Context::Background();
      auto pc = co_await a->ListenPacketContext(ctx, m);
      EXPECT_TRUE(pc) << pc.error().Text();
      if (pc) {
        const Bytes p = sstest::Payload(1000, 9);
        const net::Addr dest{"udp", "127.0.0.1", echo.Port()};
        const net::Addr other{"udp", "127.0.0.1", static_cast<std::uint16_t>(echo.Port() + 1)};
        auto refused = co_await (*pc)->WriteTo(std::as_bytes(std::span(p)), other);
        EXPECT_FALSE(refused);
        if (!refused) {
          EXPECT_EQ(refused.error().Text(), "udp packet dropped due to mismatched remote address");
        }
        std::vector<std::byte> buf(65536);
        for (int attempt = 0; attempt < 5 && dgram.empty(); ++attempt) {
          EXPECT_TRUE(co_await (*pc)->WriteTo(std::as_bytes(std::span(p)), dest));
          (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(2));
          auto got = co_await (*pc)->ReadFrom(buf);
          if (!got) continue;
          dgram.assign(reinterpret_cast<std::uint8_t*>(buf.data()),
                       reinterpret_cast<std::uint8_t*>(buf.data()) + got->size);
        }
        (void)(*pc)->Close();
      }
      echo.Stop();
    });
    EXPECT_EQ(dgram, sstest::Payload(1000, 9));
  }
}

// TLS (server name, skip-cert-verify, pin) and WebSocket (path, headers,
// with and without TLS) carriers, each against a v2ray inbound with that
// carrier. WebSocket early data does not round-trip with the 4.34 peer yet.
TEST(Vmess, CarriersThroughV2ray) {
  ASSERT_FALSE(testing::FindProgram("v2ray").empty()) << "v2ray missing: run scripts/install-deps.sh";
  testing::TempDir dir;
  const auto made = testing::RunShell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=vm.example.test "
      "-addext subjectAltName=DNS:vm.example.test -keyout " + dir.path + "/key.pem -out " + dir.path +
      "/cert.pem 2>&1 && openssl x509 -in " + dir.path + "/cert.pem -outform der | sha256sum");
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string pin = made.output.substr(made.output.size() - 64 - 4, 64);
  const std::string tls = R"("security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + dir.path +
                          R"(/cert.pem","keyFile":")" + dir.path + R"(/key.pem"}]})";
  struct Case {
    std::string name;
    std::string stream;  // the inbound's streamSettings
    std::string entry;   // keys added to the proxy entry
    bool ok;
  };
  const std::vector<Case> cases = {
      {"tls skip-verify", "{" + tls + "}", "tls: true, servername: vm.example.test, skip-cert-verify: true", true},
      {"tls pinned", "{" + tls + "}", "tls: true, servername: vm.example.test, fingerprint: " + pin, true},
      {"tls wrong pin", "{" + tls + "}", "tls: true, servername: vm.example.test, fingerprint: " + std::string(64, 'a'),
       false},
      {"tls unverified", "{" + tls + "}", "tls: true, servername: vm.example.test", false},
      {"ws", R"({"network":"ws","wsSettings":{"path":"/vm"}})",
       "network: ws, ws-opts: {path: /vm, headers: {host: vm.example.test}}", true},
      {"ws tls", R"({"network":"ws",)" + tls + R"(,"wsSettings":{"path":"/vm"}})",
       "network: ws, tls: true, skip-cert-verify: true, ws-opts: {path: /vm}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    V2ray v2(c.stream);
    ASSERT_TRUE(v2.peer->Ready());
    auto a = FromYAML("{name: vm, server: 127.0.0.1, port: " + std::to_string(v2.port) + ", uuid: " + kUUID +
                      ", alterId: 0, cipher: auto, " + c.entry + "}");
    ASSERT_TRUE(a) << a.error().Text();
    Bytes back;
    bool dialled = false;
    const Bytes payload = sstest::Payload(20000, 3);
    RunTask([&](auto ex) -> Task<void> {
      sstest::EchoServer echo(ex);
      constant::Metadata m;
      m.DstIP = *common::netip::ParseAddr("127.0.0.1");
      m.DstPort = echo.Port();
      const auto ctx = context::Context::Background();
      auto conn = co_await (*a)->DialContext(ctx, m);
      dialled = conn.has_value();
      if (!conn && c.ok) ADD_FAILURE() << conn.error().Text();
      if (conn) {
        (void)(*conn)->SetDeadline(net::Clock::now() + std::chrono::seconds(10));
        back = co_await sstest::RoundTrip(**conn, payload);
        (void)(*conn)->Close();
      }
      echo.Stop();
    });
    if (c.ok) {
      EXPECT_TRUE(dialled);
      EXPECT_TRUE(back == payload) << back.size();
    } else {
      EXPECT_TRUE(back.empty());
    }
  }
}

}  // namespace
}  // namespace zentra::adapter::outbound
