// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Listens on 127.0.0.1:<listen-port> as a fake inbound: every accepted stream
// goes to the tunnel with 127.0.0.1:<target-port> as its destination, and the
// tunnel (global mode) sends it through an ss node to the Shadowsocks server at
// 127.0.0.1:<ss-port>. One thread, like ss-tunnel.
//
//   zentra_ss_bench_tool <listen-port> <target-port> <ss-port> <cipher> <password>

#include <cstdio>
#include <cstdlib>

#include "adapter/outbound/direct.h"
#include "adapter/outbound/shadowsocks.h"
#include "common/net/socket/tcp_conn.h"
#include "tunnel/test_proxy.h"
#include "tunnel/tunnel.h"

using namespace zentra;

namespace {

Task<void> AcceptLoop(common::net::socket::TcpListener listener, std::uint16_t target) {
  const auto dst = *common::netip::ParseAddr("127.0.0.1");
  for (;;) {
    auto conn = co_await listener.Accept();
    if (!conn) {
      std::fprintf(stderr, "accept: %s\n", conn.error().what());
      co_return;
    }
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->Type = constant::Type::SOCKS5;
    const auto from = (*conn)->RemoteAddr();
    if (auto ip = common::netip::ParseAddr(from.host)) m->SrcIP = *ip;
    m->SrcPort = from.port;
    m->DstIP = dst;
    m->DstPort = target;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, tunnel::Instance().HandleTCPConn(std::move(*conn), std::move(m)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <listen-port> <target-port> <ss-port> <cipher> <password>\n", argv[0]);
    return 2;
  }
  const common::net::Addr at{"tcp", "127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[1]))};
  const auto target = static_cast<std::uint16_t>(std::atoi(argv[2]));
  adapter::outbound::ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = std::atoi(argv[3]);
  o.Cipher = argv[4];
  o.Password = argv[5];
  auto ss = adapter::outbound::NewShadowSocks(o);
  if (!ss) {
    std::fprintf(stderr, "ss: %s\n", ss.error().what());
    return 1;
  }
  tunnel::UpdateProxies(tunnel::ProxyTable{
      {"DIRECT", std::make_shared<tunnel::TestProxy>(adapter::outbound::NewDirect())},
      {"GLOBAL", std::make_shared<tunnel::TestProxy>(*ss, "GLOBAL")}});
  tunnel::SetMode(tunnel::TunnelMode::Global);
  tunnel::OnRunning();
  asio::io_context io(1);
  auto listener = common::net::socket::TcpListener::Listen(io.get_executor(), at);
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().what());
    return 1;
  }
  asio::co_spawn(io, AcceptLoop(std::move(*listener), target), asio::detached);
  io.run();
  return 0;
}
