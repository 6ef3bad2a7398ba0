// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapter/outbound/hysteria.h"

#include <gtest/gtest.h>

#include "adapter/outbound/echo_testing.h"
#include "common/structure/structure.h"
#include "common/value/value.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/quic_peer.h"
#include "transport/hysteria/congestion/brutal.h"

namespace zentra::adapter::outbound {
namespace {

namespace net = common::net;
namespace sstest = transport::shadowsocks::sstest;

// Takes the same route as a configured proxy: parse, decode, construct, with the first error
// returned. The top level of the YAML has to be a map.
Result<std::shared_ptr<Hysteria>> HysteriaFromYAML(const std::string& yaml) {
  auto v = common::value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  HysteriaOption o;
  if (auto r = common::structure::ProxyDecoder().Decode(*v->Get<common::value::Map>(), o); !r) return Fail(r.error());
  return NewHysteria(o);
}

// Left without its closing brace so that a test can append more keys; each user has to add the "}"
// itself.
constexpr char kHyBase[] = "{name: hy, server: 127.0.0.1, port: 1, up: 100 Mbps, down: 200 Mbps";

// The first entry sets only the rates and so shows the defaults; the second overrides them and
// shows which key wins where two overlap.
TEST(HysteriaAdapter, RatesWindowsAndDefaults) {
  auto a = HysteriaFromYAML(std::string(kHyBase) + "}");
  ASSERT_TRUE(a) << a.error().Text();
  const auto& c = (*a)->ClientConfigForTest();
  // Megabits become bytes: 100,000,000 / 8 = 12,500,000, and twice that for the 200 Mbps download.
  EXPECT_EQ(c.send_bps, 12'500'000u);
  EXPECT_EQ(c.recv_bps, 25'000'000u);
  EXPECT_EQ(c.protocol, "udp");
  EXPECT_EQ(c.hop_interval, std::chrono::seconds(10));
  EXPECT_EQ(c.quic.tls.next_protos, std::vector<std::string>{"hysteria"});
  EXPECT_EQ(c.quic.tls.server_name, "127.0.0.1");
  EXPECT_EQ(c.quic.config.initial_stream_receive_window, 1572864u);
  EXPECT_EQ(c.quic.config.max_stream_receive_window, 15728640u);
  EXPECT_EQ(c.quic.config.initial_connection_receive_window, 6710886u);
  EXPECT_EQ(c.quic.config.max_connection_receive_window, 67108864u);
  EXPECT_TRUE(c.quic.config.enable_datagrams);
  EXPECT_EQ(c.quic.config.keep_alive_period, std::chrono::seconds(10));
  EXPECT_EQ(c.obfuscator, nullptr);
  EXPECT_EQ((*a)->Type(), constant::AdapterType::Hysteria);
  EXPECT_TRUE((*a)->SupportUDP());
  EXPECT_FALSE((*a)->SupportUOT());
  EXPECT_EQ((*a)->SupportWithDialer(), constant::NetWork::InvalidNet);
  // The controller the factory makes: Brutal at the granted rate, 1252-byte packets, ten of them to start.
  auto cc = c.congestion_factory(1'000'000);
  // The factory returns a general controller, so the cast both proves that it is Brutal and gives
  // access to its pacer.
  auto* brutal = dynamic_cast<transport::hysteria::congestion::BrutalSender*>(cc.get());
  ASSERT_NE(brutal, nullptr);
  // Ten packets of 1252 bytes make 12520, the budget before anything has been sent.
  EXPECT_EQ(brutal->Pacer().BudgetAtLastSent(), 12520);
  EXPECT_DOUBLE_EQ(brutal->AckRate(), 1.0);

  auto b = HysteriaFromYAML(std::string(kHyBase) +
                            ", up-speed: 50, recv-window-conn: 1000000, alpn: [], obfs-protocol: wechat-video,"
                            " protocol: udp, obfs: key, fast-open: true, sni: example.test}");
  ASSERT_TRUE(b) << b.error().Text();
  const auto& d = (*b)->ClientConfigForTest();
  // up-speed wins over the "100 Mbps" text of the base entry: 50,000,000 / 8 = 6,250,000.
  EXPECT_EQ(d.send_bps, 6'250'000u);
  // recv-window-conn sets both the initial and the maximum stream window. The connection window
  // belongs to another key, which is unset here, and keeps its default.
  EXPECT_EQ(d.quic.config.initial_stream_receive_window, 1000000u);
  EXPECT_EQ(d.quic.config.max_stream_receive_window, 1000000u);
  EXPECT_EQ(d.quic.config.max_connection_receive_window, 67108864u);
  // An empty list given on purpose stays empty; only an absent one yields "hysteria".
  EXPECT_TRUE(d.quic.tls.next_protos.empty());
  // obfs-protocol takes precedence over protocol when both are given.
  EXPECT_EQ(d.protocol, "wechat-video");
  EXPECT_NE(d.obfuscator, nullptr);
  EXPECT_TRUE(d.fast_open);
  EXPECT_TRUE((*b)->GetProxyInfo().tfo);
  EXPECT_EQ(d.quic.tls.server_name, "example.test");
}

TEST(HysteriaAdapter, AuthAndRateErrors) {
  struct Case {
    std::string extra;
    std::string error;  // empty: constructs
    std::string auth;
  };
  // The first entry gives both keys: the base64 auth decodes to "pass" and beats auth-str. The
  // last is not valid base64; its "*" only marks that construction must fail, as that text is not
  // compared.
  const std::vector<Case> cases = {
      {", auth: cGFzcw==, auth-str: other", "", "pass"},
      {", auth-str: plain", "", "plain"},
      {", auth: '***'", "*", ""},
  };
  for (const auto& c : cases) {
    auto a = HysteriaFromYAML(std::string(kHyBase) + c.extra + "}");
    if (!c.error.empty()) {
      EXPECT_FALSE(a) << c.extra;
      continue;
    }
    ASSERT_TRUE(a) << c.extra << ": " << a.error().Text();
    EXPECT_EQ((*a)->ClientConfigForTest().auth, c.auth);
  }
  // An unreadable up text is an error even though up-speed holds a usable number. The message is
  // matched letter by letter.
  auto up = HysteriaFromYAML("{name: hy, server: 127.0.0.1, port: 1, up: nothing, up-speed: 50, down: 10}");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Text(), "invaild upload speed: nothing");
  // A rate of zero is refused for download. The bare 10 for upload passes, since the error names
  // the download.
  auto down = HysteriaFromYAML("{name: hy, server: 127.0.0.1, port: 1, up: 10, down: '0'}");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "invaild download speed: 0");
  auto ech = HysteriaFromYAML(std::string(kHyBase) + ", ech-opts: {enable: true, config: '%%%'}}");
  ASSERT_FALSE(ech);
  EXPECT_EQ(ech.error().Text(), "base64 decode ech config string failed: illegal base64 data at input byte 0");
}

// Points the adapter at a running peer. The auth string has to match the peer's -hy-auth argument,
// and extra has to begin with a comma because it lands inside the braces.
std::string HyAdapterYAML(testing::GoPeer& peer, const std::string& extra = "") {
  return "{name: hy, server: 127.0.0.1, port: " + std::to_string(peer.Port()) +
         ", up: 400 Mbps, down: 400 Mbps, auth-str: pass, skip-cert-verify: true" + extra + "}";
}

TEST(HysteriaAdapter, StreamsThroughTheServerAreByteExact) {
  testing::GoPeer peer({"-role", "hysteria", "-hy-auth", "pass"});
  ASSERT_NE(peer.Port(), 0);
  auto a = HysteriaFromYAML(HyAdapterYAML(peer));
  ASSERT_TRUE(a) << a.error().Text();
  net::socket::RunTaskWithin(std::chrono::seconds(60), [&](auto ex) -> Task<void> {
    sstest::EchoServer echo(ex);
    constant::Metadata m;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    m.DstPort = echo.Port();
    const auto ctx = context::Context::Background();
    auto c = co_await (*a)->DialContext(ctx, m);
    // ASSERT macros use a plain return, which a coroutine may not contain, so failures are
    // recorded and left with co_return.
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      co_return;
    }
    // 8 MiB is 8388608 bytes, more than the default initial stream window (1572864) and connection
    // window (6710886). The echo can therefore only arrive whole if the windows are renewed on the
    // way.
    const auto payload = sstest::Payload(8 << 20, 5);
    EXPECT_TRUE(co_await sstest::RoundTrip(**c, payload) == payload);
    (void)(*c)->Close();
    // Closing is final: a later dial has to fail with "closed" and must not quietly create a new
    // client.
    EXPECT_TRUE((*a)->Close());
    auto again = co_await (*a)->DialContext(ctx, m);
    EXPECT_TRUE(!again && again.error().Text() == "closed");
    echo.Stop();
  });
}

// A DNS query for probe.test, type A.
std::vector<std::uint8_t> HyDnsQuery() {
  std::vector<std::uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  // A DNS name is a run of labels, each led by its length: 5 "probe", 4 "test". The zero byte
  // appended after the loop ends the name, and type and class follow it.
  for (std::string label : {"probe", "test"}) {
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

TEST(HysteriaAdapter, UdpReachesDnsmasq) {
  const auto dns = testing::FreePort();
  // dnsmasq answers probe.test itself with a fixed address and has no upstream servers, so the
  // test needs no outside network.
  testing::Peer dnsmasq({"dnsmasq", "-k", "-C", "/dev/null", "-p", std::to_string(dns), "--listen-address=127.0.0.1",
                         "--bind-interfaces", "--no-resolv", "--no-hosts", "--address=/probe.test/10.9.8.7"},
                        dns);
  ASSERT_TRUE(dnsmasq.Ready());
  testing::GoPeer peer({"-role", "hysteria", "-hy-auth", "pass"});
  ASSERT_NE(peer.Port(), 0);
  auto a = HysteriaFromYAML(HyAdapterYAML(peer));
  ASSERT_TRUE(a) << a.error().Text();
  std::vector<std::uint8_t> answer;
  net::socket::RunTask([&](auto) -> Task<void> {
    constant::Metadata m;
    m.NetWork = constant::NetWork::UDP;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    m.DstPort = dns;
    const auto ctx = context::Context::Background();
    auto pc = co_await (*a)->ListenPacketContext(ctx, m);
    if (!pc) {
      ADD_FAILURE() << pc.error().Text();
      co_return;
    }
    const auto q = HyDnsQuery();
    const net::Addr to{"udp", "127.0.0.1", dns};
    auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(q)), to);
    if (!w) {
      ADD_FAILURE() << w.error().Text();
      co_return;
    }
    (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
    std::array<std::byte, 512> buf;
    auto r = co_await (*pc)->ReadFrom(buf);
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      co_return;
    }
    // The reply has to carry the address of the DNS server, not that of the proxy server it came
    // through.
    EXPECT_EQ(r->from, to);
    // Copied out because buf ends with the coroutine, while the checks run after it.
    answer.assign(reinterpret_cast<std::uint8_t*>(buf.data()), reinterpret_cast<std::uint8_t*>(buf.data()) + r->size);
    (void)(*pc)->Close();
    (void)(*a)->Close();
  });
  // Ensures room for the 12-byte DNS header and a 4-byte address, so that stepping back four bytes
  // from the end is valid.
  ASSERT_GE(answer.size(), 16u);
  const std::vector<std::uint8_t> ip = {10, 9, 8, 7};
  // The address is the last field of an A record, so with one answer and nothing after it the
  // reply ends in 10.9.8.7.
  EXPECT_TRUE(std::equal(ip.begin(), ip.end(), answer.end() - 4));
}

}  // namespace
}  // namespace zentra::adapter::outbound
