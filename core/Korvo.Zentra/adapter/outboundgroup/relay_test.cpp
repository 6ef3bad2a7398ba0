/*
 * Checks the relay against real proxies: local microsocks and tinyproxy processes form the chain,
 * and an echo server behind them shows that bytes pass both ways. Through does one complete round
 * trip and returns the connection's chain as text, which tells the tests which path was taken. The
 * UDP rules are checked on fakes without any traffic.
 */
#include "adapter/outboundgroup/relay.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outbound/register.h"
#include "adapter/outboundgroup/group_testing.h"
#include "adapter/parser.h"
#include "common/net/socket/loopback.h"
#include "testing/peer.h"

namespace zentra::adapter::outboundgroup {
namespace {

namespace net = common::net;
using net::socket::RunTask;
using net::socket::TcpListener;
using testing::FakeProvider;

// The proxy types have to be registered before ParseProxy can build one.
constant::ProxyPtr Member(const std::string& yaml) {
  outbound::RegisterProxyTypes();
  auto m = common::value::ParseYAML(yaml);
  auto p = ParseProxy(*m->Get<common::value::Map>());
  EXPECT_TRUE(p) << p.error().Text();
  return *p;
}

std::shared_ptr<Relay> MakeRelay(std::vector<constant::ProxyPtr> members) {
  config::GroupCommonOption o;
  o.Name = "chain";
  auto r = NewRelay(o, {std::make_shared<FakeProvider>("own", std::move(members))});
  return *r;
}

// Serves a single connection and returns when a read or write fails, so each call of Through needs
// its own listener.
Task<void> EchoOnce(TcpListener& l) {
  auto c = co_await l.Accept();
  if (!c) co_return;
  std::byte buf[1024];
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    if (!n) break;
    if (!co_await (*c)->Write(std::span(buf, *n))) break;
  }
}

// Dials the echo server through the relay and returns the chain, or the error.
Task<std::string> Through(asio::any_io_executor ex, Relay& relay) {
  // Port 0 lets the system pick a free port, which is read back below for the destination.
  auto echo = TcpListener::Listen(ex, net::Addr{"tcp", "127.0.0.1", 0});
  // The detached task holds a reference to the listener, which is owned by this coroutine.
  asio::co_spawn(ex, EchoOnce(*echo), asio::detached);
  constant::Metadata m;
  m.DstIP = *common::netip::ParseAddr("127.0.0.1");
  m.DstPort = echo->LocalAddr().port;
  // The limit covers only the dial: the context is cancelled right after it, and the connection
  // has to keep working afterwards.
  auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), std::chrono::seconds(20));
  auto conn = co_await relay.DialContext(ctx, m);
  cancel();
  if (!conn) {
    // Nobody will connect any more, so the listener EchoOnce may still be waiting on is closed.
    echo->Close();
    co_return "error: " + conn.error().Text();
  }
  const std::string hello = "hello through the chain";
  (void)co_await (*conn)->Write(std::as_bytes(std::span(hello.data(), hello.size())));
  std::string got;
  std::byte buf[64];
  // A stream may deliver the text in pieces, so reading goes on until the full length has arrived.
  // An early end leaves `got` short, and the comparison below reports it.
  while (got.size() < hello.size()) {
    auto n = co_await (*conn)->Read(buf);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_EQ(got, hello);
  std::string chain;
  // Joined in the order of Chains(), which starts with the hop that made the connection and ends
  // with the outermost group.
  for (const auto& hop : (*conn)->Chains()) chain += (chain.empty() ? "" : ",") + hop;
  (void)(*conn)->Close();
  echo->Close();
  co_return chain;
}

TEST(RelayGroup, DirectSocksHttpChain) {
  const auto microsocks = zentra::testing::FindProgram("microsocks");
  const auto tinyproxy = zentra::testing::FindProgram("tinyproxy");
  ASSERT_FALSE(microsocks.empty()) << "microsocks is missing (scripts/install-deps.sh installs it)";
  ASSERT_FALSE(tinyproxy.empty()) << "tinyproxy is missing (scripts/install-deps.sh installs it)";
  // Each server gets a free port chosen at run time, so the test does not depend on fixed ports.
  const auto socks_port = zentra::testing::FreePort();
  zentra::testing::Peer socks({microsocks, "-i", "127.0.0.1", "-p", std::to_string(socks_port)}, socks_port);
  ASSERT_TRUE(socks.Ready()) << "microsocks did not start";
  zentra::testing::TempDir dir;
  const auto http_port = zentra::testing::FreePort();
  // tinyproxy takes its port from a configuration file, so one is written to a temporary
  // directory.
  const auto conf = dir.Write("tinyproxy.conf", "Port " + std::to_string(http_port) +
                                                    "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n");
  zentra::testing::Peer http({tinyproxy, "-d", "-c", conf}, http_port);
  ASSERT_TRUE(http.Ready()) << "tinyproxy did not start";

  auto direct = Member("{name: DIRECT, type: direct}");
  auto s5 = Member("{name: s5, type: socks5, server: 127.0.0.1, port: " + std::to_string(socks_port) + "}");
  auto h = Member("{name: h, type: http, server: 127.0.0.1, port: " + std::to_string(http_port) + "}");
  // Points at a free port where no server was started, so connecting to it should fail.
  auto dead = Member("{name: dead, type: socks5, server: 127.0.0.1, port: " +
                     std::to_string(zentra::testing::FreePort()) + "}");

  auto chain = MakeRelay({direct, s5, h});
  std::string got;
  RunTask([&](asio::any_io_executor ex) -> Task<void> { got = co_await Through(ex, *chain); });
  // DIRECT is no hop, yet it shows up because the chain records every member met. The last hop
  // comes first and the relay last.
  EXPECT_EQ(got, "h,s5,DIRECT,chain");
  // The address is that of the last hop, the HTTP proxy, not of the first server contacted.
  EXPECT_EQ(chain->Addr(), "127.0.0.1:" + std::to_string(http_port));

  // The http hop is reached through the socks hop: a dead socks hop fails it.
  auto broken = MakeRelay({dead, h});
  // The HTTP proxy itself is running here, so a relay that skipped the first hop would succeed and
  // be noticed.
  RunTask([&](asio::any_io_executor ex) -> Task<void> { got = co_await Through(ex, *broken); });
  EXPECT_TRUE(got.starts_with("error: ")) << got;

  // One hop: that proxy's own connection; none: a direct one.
  auto single = MakeRelay({direct, h});
  RunTask([&](asio::any_io_executor ex) -> Task<void> { got = co_await Through(ex, *single); });
  // DIRECT drops out and leaves one hop, whose connection is returned as it is, without the
  // relay's name.
  EXPECT_EQ(got, "h");
  auto none = MakeRelay({direct});
  RunTask([&](asio::any_io_executor ex) -> Task<void> { got = co_await Through(ex, *none); });
  EXPECT_EQ(got, "DIRECT");
  EXPECT_EQ(none->Addr(), "");

  auto j = *chain->MarshalJSON();
  EXPECT_EQ(j["type"], "Relay");
  // The record lists the configured members, including DIRECT, which Resolve does not count as a
  // hop.
  EXPECT_EQ(j["all"], (nlohmann::json{"DIRECT", "s5", "h"}));
}

TEST(RelayGroup, UdpFollowsTheLastHops) {
  auto udp = std::make_shared<testing::FakeProxy>("u");
  udp->SetUDP(true);
  auto no_udp = std::make_shared<testing::FakeProxy>("n");
  no_udp->SetUDP(false);
  // The last hop is asked first and has no UDP, so the first one does not matter.
  EXPECT_FALSE(MakeRelay({udp, no_udp})->SupportUDP());
  // A hop that cannot carry UDP through another dialer ends it too.
  EXPECT_FALSE(MakeRelay({no_udp, udp})->SupportUDP());
  // A lone direct member leaves no hops, and the loop in SupportUDP then has nothing to refuse.
  EXPECT_TRUE(MakeRelay({Member("{name: DIRECT, type: direct}")})->SupportUDP());
}

}  // namespace
}  // namespace zentra::adapter::outboundgroup
