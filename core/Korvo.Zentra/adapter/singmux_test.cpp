// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <random>

#include <boost/asio/detached.hpp>

#include "adapter/outbound/autoclose.h"
#include "adapter/outbound/register.h"
#include "adapter/outbound/singmux.h"
#include "adapter/parser.h"
#include "common/net/read_full.h"
#include "common/net/socket/loopback.h"
#include "common/net/socket/udp_conn.h"
#include "component/dialer/dialer.h"
#include "constant/enums.h"
#include "dns/dns_testing.h"
#include "testing/peer.h"
#include "transport/mux/echo_testing.h"
#include "transport/mux/go_peer_testing.h"
#include "transport/mux/mux.h"

namespace zentra::adapter {
namespace {

namespace net = common::net;
using net::socket::RunTask;
using net::socket::TcpListener;

// Registers the proxy types before parsing, because `ParseProxy` finds them in the registry. This
// happens on every call, so registration has to tolerate being repeated.
Result<std::shared_ptr<Proxy>> ParseMuxEntry(const std::string& yaml) {
  outbound::RegisterProxyTypes();
  auto v = common::value::ParseYAML(yaml);
  EXPECT_TRUE(v) << yaml;
  return ParseProxy(*v->Get<common::value::Map>());
}

// Looks through two layers: the auto-close wrapper on the outside, then the adapter it wraps. Null
// means that one of the casts failed, which the parsing test reads as "plain".
outbound::SingMux* MuxOf(Proxy& p) {
  auto* closer = dynamic_cast<outbound::autoCloseProxyAdapter*>(&p.Adapter());
  return closer ? dynamic_cast<outbound::SingMux*>(closer->Wrapped().get()) : nullptr;
}

TEST(SingMux, EntryParsing) {
  struct Case {
    std::string yaml;
    std::string want;  // "wrapped", "plain", or the error text
  };
  const std::string s5 = "name: s, type: socks5, server: 127.0.0.1, port: 1080";
  // Only `enabled: true` wraps the adapter; naming a protocol alone does not. The yamux entry also
  // checks lenient decoding, with an underscore in `max_connections` and a quoted number for
  // `min-streams`.
  const std::vector<Case> cases = {
      {"{" + s5 + "}", "plain"},
      {"{" + s5 + ", smux: {protocol: smux}}", "plain"},
      {"{" + s5 + ", smux: {enabled: false, protocol: smux}}", "plain"},
      {"{" + s5 + ", smux: {enabled: true}}", "wrapped"},
      {"{" + s5 + ", smux: {enabled: true, protocol: yamux, max_connections: 2, min-streams: '4'}}", "wrapped"},
      {"{" + s5 + ", smux: {enabled: true, protocol: mplex}}", "unknown protocol: mplex"},
      // A map that does not decode fails the entry even when it stays off.
      {"{" + s5 + ", smux: {enabled: false, max-connections: [1]}}", "error"},
  };
  for (const auto& c : cases) {
    auto p = ParseMuxEntry(c.yaml);
    std::string got = p ? (MuxOf(**p) ? "wrapped" : "plain") : p.error().Text();
    // "error" stands for any failure, for the case whose exact text is not pinned down. An entry
    // that parses still yields "plain" or "wrapped" and so fails the comparison.
    if (c.want == "error" && !p) got = "error";
    EXPECT_EQ(got, c.want) << c.yaml;
  }
}

TEST(SingMux, ReportsWhatTheWrappedAdapterDoes) {
  // The socks5 entry has no UDP: the wrapper offers it unless only-tcp.
  auto muxed = ParseMuxEntry("{name: s, type: socks5, server: 127.0.0.1, port: 1080, smux: {enabled: true}}");
  ASSERT_TRUE(muxed);
  EXPECT_TRUE((*muxed)->SupportUDP());
  EXPECT_TRUE((*muxed)->SupportUOT());
  EXPECT_TRUE((*muxed)->GetProxyInfo().smux);
  EXPECT_EQ((*muxed)->Name(), "s");
  // Name, type and address still come from the socks5 adapter, so the wrapping does not show in
  // them.
  EXPECT_EQ(std::string(constant::String((*muxed)->Type())), "Socks5");
  EXPECT_EQ((*muxed)->Addr(), "127.0.0.1:1080");
  auto tcp_only = ParseMuxEntry(
      "{name: s, type: socks5, server: 127.0.0.1, port: 1080, interface-name: lo, smux: {enabled: true, only-tcp: true}}");
  ASSERT_TRUE(tcp_only);
  EXPECT_FALSE((*tcp_only)->SupportUDP());
  EXPECT_FALSE((*tcp_only)->SupportUOT());
  // `only-tcp` takes away UDP but not the multiplexing itself, so the smux flag stays set.
  EXPECT_TRUE((*tcp_only)->GetProxyInfo().smux);
  EXPECT_EQ((*tcp_only)->GetProxyInfo().interface_name, "lo");
}

// ---- through a real socks5 adapter to the Go peer

Task<void> MuxAdapterEchoServe(std::shared_ptr<TcpListener> l) {
  auto ex = co_await asio::this_coro::executor;
  // Each accepted stream gets its own coroutine, so the streams are echoed side by side. The loop
  // ends when `Accept` fails, as it does once the test closes the listener; the shared pointer
  // keeps the listener alive until then.
  while (true) {
    auto c = co_await l->Accept();
    if (!c) break;
    asio::co_spawn(ex, transport::mux::testing::EchoStream(std::move(*c)), asio::detached);
  }
}
// Sends each datagram back to its sender until a read or write fails. The socket is shared because
// this coroutine runs detached from the test that made it.
Task<void> MuxAdapterUdpEcho(std::shared_ptr<net::PacketConn> pc) {
  std::vector<std::byte> buf(2048);
  while (true) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) break;
    if (!co_await pc->WriteTo(std::span(buf.data(), r->size), r->from)) break;
  }
}

// Discards the write result so that the write can run detached. It only borrows the connection and
// the bytes, so the caller must keep both alive until the write is over.
Task<void> MuxAdapterWrite(net::Conn* c, std::span<const std::byte> d) { (void)co_await c->Write(d); }

// Sends `size` bytes to the echo server through the proxy and compares what comes back. `*out`
// becomes "same", "differs", "chain" or an error text, and `*done` is raised on every path, since
// the waiting loop counts finished streams by it.
Task<void> MuxAdapterRoundTrip(Proxy* p, std::uint16_t port, std::size_t size, std::string* out, int* done) {
  constant::Metadata m;
  m.DstIP = *common::netip::ParseAddr("127.0.0.1");
  m.DstPort = port;
  auto c = co_await p->DialContext(context::Context::Background(), m);
  if (!c) {
    *out = c.error().Text();
    ++*done;
    co_return;
  }
  std::string data(size, '\0');
  // Seeding with the size makes the data repeatable and gives streams of different sizes different
  // contents, so bytes that end up in the wrong stream show as "differs".
  std::mt19937 rng(static_cast<unsigned>(size));
  for (auto& ch : data) ch = static_cast<char>(rng());
  auto ex = co_await asio::this_coro::executor;
  // The write runs alongside the read. Awaiting it first could stall: the echo comes back while
  // data is still being sent, and with nobody reading, the buffers on both sides may fill up.
  asio::co_spawn(ex, MuxAdapterWrite(c->get(), std::as_bytes(std::span(data))), asio::detached);
  std::string got(size, '\0');
  // `data` must outlive the detached write. In the good case it does, because the full echo can
  // only arrive after every byte has been sent.
  auto r = co_await net::ReadFull(**c, std::as_writable_bytes(std::span(got)));
  *out = !r ? r.error().Text() : got == data ? "same" : "differs";
  // The chain names the adapter.
  if ((*c)->Chains().empty() || (*c)->Chains().front() != "s") *out = "chain";
  (void)(*c)->Close();
  ++*done;
}

// The parameter is the multiplexing protocol, put into the proxy entry as text.
class SingMuxPeer : public ::testing::TestWithParam<std::string> {};

TEST_P(SingMuxPeer, StreamsAndUdpThroughASocks5Node) {
  const auto program = transport::mux::testing::MuxPeerProgram();
  if (program.empty()) GTEST_SKIP() << "Go or the multiplexer libraries are missing";
  const auto port = zentra::testing::FreePort();
  zentra::testing::Peer peer({program, "-mode", "mux", "-listen", "127.0.0.1:" + std::to_string(port)}, port);
  // The peer has to be listening before the entry is used, or the first dial would be refused.
  ASSERT_TRUE(peer.Ready());
  // `max-connections: 1` forces all streams and UDP sessions onto one connection, which the
  // `Dialed()` checks below rely on.
  auto p = ParseMuxEntry("{name: s, type: socks5, server: 127.0.0.1, port: " + std::to_string(port) +
                         ", smux: {enabled: true, protocol: " + GetParam() + ", max-connections: 1}}");
  ASSERT_TRUE(p) << p.error().Text();
  auto* mux = MuxOf(**p);
  ASSERT_NE(mux, nullptr);
  RunTask([&](auto ex) -> Task<void> {
    // Port 0 lets the system pick a free port; the real one is read back from `LocalAddr()`.
    const net::Addr any{"tcp", "127.0.0.1", 0};
    auto l = std::make_shared<TcpListener>(std::move(*TcpListener::Listen(ex, any)));
    asio::co_spawn(ex, MuxAdapterEchoServe(l), asio::detached);
    const net::Addr udp_any{"udp", "127.0.0.1", 0};
    std::shared_ptr<net::PacketConn> udp(std::move(*net::socket::UdpConn::Listen(ex, udp_any)));
    asio::co_spawn(ex, MuxAdapterUdpEcho(udp), asio::detached);

    constexpr int kStreams = 4;
    // Sized up front, since the coroutines keep pointers to the elements and a growing vector
    // would move them.
    std::vector<std::string> results(kStreams);
    int done = 0;
    // The sizes are 300000, 300999, 301998 and 302997, so each stream has its own length and its
    // own random data.
    for (int i = 0; i < kStreams; ++i)
      asio::co_spawn(ex, MuxAdapterRoundTrip(p->get(), l->LocalAddr().port, 300000 + i * 999, &results[i], &done),
                     asio::detached);
    asio::steady_timer t(ex);
    // Polls every 10 ms, at most 3000 times, so a stuck stream ends the wait after about 30 s. Its
    // result is then still empty and fails the "same" check.
    for (int i = 0; i < 3000 && done < kStreams; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(kAwait);
    }
    for (auto& r : results) EXPECT_EQ(r, "same");
    // Four streams over a single dial show that they really were multiplexed.
    EXPECT_EQ(mux->MuxClient().Dialed(), 1u);

    // UDP rides the same connection.
    constant::Metadata m;
    // The network is set to UDP, and the destination port then selects the echo socket; the same
    // metadata is used again for the DNS session with another port.
    m.NetWork = constant::NetWork::UDP;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    m.DstPort = udp->LocalAddr().port;
    auto pc = co_await (*p)->ListenPacketContext(context::Context::Background(), m);
    EXPECT_TRUE(pc) << (pc ? "" : pc.error().Text());
    if (pc) {
      const std::string q = "query";
      // The echo socket's address is given with the write as well, since a packet connection takes
      // a destination for each datagram.
      const auto to = udp->LocalAddr();
      co_await (*pc)->WriteTo(std::as_bytes(std::span(q)), to);
      std::byte buf[64];
      auto r = co_await (*pc)->ReadFrom(buf);
      EXPECT_EQ(r ? std::string(reinterpret_cast<const char*>(buf), r->size) : r.error().Text(), "query");
      (void)(*pc)->Close();
    }
    // A DNS query to dnsmasq over a multiplexed UDP session.
    dns::dnstest::Dnsmasq dnsmasq({"--address=/mux.test/10.1.2.3"});
    // dnsmasq must be up before the query goes out, because the datagram is sent only once.
    EXPECT_TRUE(dnsmasq.Ready());
    m.DstPort = dnsmasq.Port();
    auto dns = co_await (*p)->ListenPacketContext(context::Context::Background(), m);
    EXPECT_TRUE(dns);
    if (dns) {
      // The length is given explicitly because the query contains zero bytes, at the first of
      // which a plain C string would end.
      const std::string query("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x03mux\x04test\x00\x00\x01\x00\x01", 26);
      const net::Addr to{"udp", "127.0.0.1", dnsmasq.Port()};
      co_await (*dns)->WriteTo(std::as_bytes(std::span(query)), to);
      (void)(*dns)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
      std::byte buf[512];
      // The 5 s read deadline set above turns a lost datagram into a failed check instead of an
      // endless wait.
      auto r = co_await (*dns)->ReadFrom(buf);
      EXPECT_TRUE(r);
      if (r) {
        const std::string reply(reinterpret_cast<const char*>(buf), r->size);
        // The reply must begin with the same two bytes as the query, which ties it to this
        // request.
        EXPECT_EQ(reply.substr(0, 2), "\x12\x34");
        // The answer's address comes last: the four bytes are 10, 1, 2 and 3, as configured for
        // dnsmasq above.
        EXPECT_EQ(reply.substr(reply.size() - 4), std::string("\x0a\x01\x02\x03", 4));
      }
      (void)(*dns)->Close();
    }
    // Still one dial after two UDP sessions, so neither opened a connection of its own.
    EXPECT_EQ(mux->MuxClient().Dialed(), 1u);

    // A caller with its own dialer reaches the socks5 adapter itself, which
    // the peer's front refuses for anything but the marker.
    auto d = component::dialer::NewDialer({});
    constant::Metadata direct;
    direct.DstIP = *common::netip::ParseAddr("127.0.0.1");
    direct.DstPort = l->LocalAddr().port;
    auto bypass = co_await (*p)->DialContextWithDialer(context::Context::Background(), d, direct);
    EXPECT_FALSE(bypass);
    // The bypass must not touch the multiplexer either, so the count stays at 1.
    EXPECT_EQ(mux->MuxClient().Dialed(), 1u);

    // Closing resets every session.
    (void)(*p)->Close();
    // Checked right after `Close` returns, so the sessions have to be gone by then and not at some
    // later point.
    EXPECT_EQ(mux->MuxClient().Live(), 0u);
    // Closing the listener and the UDP socket makes the pending accept and read fail, which ends
    // the two echo loops.
    l->Close();
    (void)udp->Close();
  });
}

// Runs the whole scenario once for each protocol name.
INSTANTIATE_TEST_SUITE_P(Kinds, SingMuxPeer, ::testing::Values("smux", "yamux", "h2mux"));

// Over a real proxy protocol: a vless node with "smux" to v2ray 4.34, whose
// freedom outbound sends the marker connection to the Go peer.
TEST(SingMux, VlessNodeThroughV2ray) {
  const auto program = transport::mux::testing::MuxPeerProgram();
  if (program.empty()) GTEST_SKIP() << "Go or the multiplexer libraries are missing";
  if (zentra::testing::FindProgram("v2ray").empty()) GTEST_SKIP() << "v2ray is missing";
  const auto mux_port = zentra::testing::FreePort();
  // `-nofront` starts the peer without its own front, as v2ray takes the proxy protocol's part
  // here and passes on the bare multiplexed connection.
  zentra::testing::Peer peer({program, "-mode", "mux", "-nofront", "-listen", "127.0.0.1:" + std::to_string(mux_port)},
                             mux_port);
  ASSERT_TRUE(peer.Ready());
  zentra::testing::TempDir dir;
  const auto port = zentra::testing::FreePort();
  // The same id goes into the server's client list and into the proxy entry; the vless server
  // turns away an id it does not know.
  const std::string id = "b831381d-6324-4d53-ad4f-8cda48b30811";
  // The redirect sends every outgoing connection to the Go peer's port, whatever destination the
  // client asked for. `dir` must outlive the v2ray process, which reads its configuration from
  // there.
  const auto cfg = dir.Write(
      "config.json", R"({"log": {"loglevel": "none"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
                         std::to_string(port) + R"(, "protocol": "vless", "settings": {"clients": [{"id": ")" + id +
                         R"("}], "decryption": "none"}}], "outbounds": [{"protocol": "freedom", "settings": {"redirect": "127.0.0.1:)" +
                         std::to_string(mux_port) + R"("}}]})");
  zentra::testing::Peer v2({"v2ray", "-config", cfg}, port);
  ASSERT_TRUE(v2.Ready());
  // Unlike the socks5 scenario, this entry turns padding on and sets no connection limit, so the
  // number of dials is not checked.
  auto p = ParseMuxEntry("{name: s, type: vless, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " + id +
                         ", smux: {enabled: true, protocol: smux, padding: true}}");
  ASSERT_TRUE(p) << p.error().Text();
  RunTask([&](auto ex) -> Task<void> {
    const net::Addr any{"tcp", "127.0.0.1", 0};
    auto l = std::make_shared<TcpListener>(std::move(*TcpListener::Listen(ex, any)));
    asio::co_spawn(ex, MuxAdapterEchoServe(l), asio::detached);
    // One fixed slot per stream, as the coroutines write through pointers into the vector.
    std::vector<std::string> results(3);
    int done = 0;
    // Sizes 200000 to 200002 again give each stream different random data.
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(ex, MuxAdapterRoundTrip(p->get(), l->LocalAddr().port, 200000 + i, &results[i], &done),
                     asio::detached);
    asio::steady_timer t(ex);
    // The same bounded wait as above, at most about 30 s.
    for (int i = 0; i < 3000 && done < 3; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(kAwait);
    }
    for (auto& r : results) EXPECT_EQ(r, "same");
    (void)(*p)->Close();
    // Closed only after all results are checked, as the echo loop needs the listener to serve the
    // streams.
    l->Close();
  });
}

}  // namespace
}  // namespace zentra::adapter
