// Serves Shadowsocks on 127.0.0.1:<port> (TCP and UDP) with the engine's
// server inbound; every stream and datagram goes through the tunnel in direct
// mode, as the engine would carry it, until the process is killed.
//
//   zentra_ss_server_bench_tool <port> <cipher> <password>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "adapter/outbound/direct.h"
#include "listener/sing_shadowsocks/sing_shadowsocks.h"
#include "tunnel/test_proxy.h"
#include "tunnel/tunnel.h"

using namespace zentra;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <port> <cipher> <password>\n", argv[0]);
    return 2;
  }
  tunnel::UpdateProxies(
      tunnel::ProxyTable{{"DIRECT", std::make_shared<tunnel::TestProxy>(adapter::outbound::NewDirect())}});
  tunnel::SetMode(tunnel::TunnelMode::Direct);
  tunnel::OnRunning();
  listener::shadowsocks::ShadowsocksServer record;
  record.Enable = true;
  record.Listen = std::string("127.0.0.1:") + argv[1];
  record.Cipher = argv[2];
  record.Password = argv[3];
  record.Udp = true;
  auto l = listener::sing_shadowsocks::New(record, tunnel::Instance(), {});
  if (!l) {
    std::fprintf(stderr, "listen: %s\n", l.error().what());
    return 1;
  }
  for (;;) ::pause();
}
