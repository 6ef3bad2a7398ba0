#pragma once
// The fake inbound of the bench tools: listens on 127.0.0.1:<port> and hands
// every accepted stream to the tunnel with 127.0.0.1:<target> as its
// destination, on one thread.

#include <cstdio>
#include <memory>

#include "adapter/outbound/direct.h"
#include "common/net/socket/tcp_conn.h"
#include "tunnel/test_proxy.h"
#include "tunnel/tunnel.h"

namespace zentra::benchtool {

inline Task<void> AcceptLoop(common::net::socket::TcpListener listener, std::uint16_t target) {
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

/// Runs the tunnel with `global` as GLOBAL (DIRECT beside it) in `mode` and
/// the inbound until the listener fails; the exit status.
inline int Serve(std::uint16_t port, std::uint16_t target, constant::ProxyAdapterPtr global,
                 tunnel::TunnelMode mode) {
  tunnel::UpdateProxies(tunnel::ProxyTable{
      {"DIRECT", std::make_shared<tunnel::TestProxy>(adapter::outbound::NewDirect())},
      {"GLOBAL", std::make_shared<tunnel::TestProxy>(std::move(global), "GLOBAL")}});
  tunnel::SetMode(mode);
  tunnel::OnRunning();
  asio::io_context io(1);
  const common::net::Addr at{"tcp", "127.0.0.1", port};
  auto listener = common::net::socket::TcpListener::Listen(io.get_executor(), at);
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().what());
    return 1;
  }
  asio::co_spawn(io, AcceptLoop(std::move(*listener), target), asio::detached);
  io.run();
  return 0;
}

}  // namespace zentra::benchtool
