// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// A port forward ("tunnels" entry) on 127.0.0.1:<listen-port> naming a
// wireguard node, which carries each stream to <target-ip>:<target-port>
// behind the WireGuard peer at 127.0.0.1:<wg-port> (scripts/bench-wireguard.sh).
//
//   zentra_wireguard_bench_tool <listen-port> <target-ip> <target-port> <wg-port> <private-key> <peer-key> <local-ip> [workers]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "adapter/outbound/direct.h"
#include "adapter/outbound/wireguard.h"
#include "config/config.h"
#include "listener/listener.h"
#include "tunnel/test_proxy.h"
#include "tunnel/tunnel.h"

using namespace zentra;

int main(int argc, char** argv) {
  if (argc != 8 && argc != 9) {
    std::fprintf(stderr,
                 "usage: %s <listen-port> <target-ip> <target-port> <wg-port> <private-key> <peer-key> <local-ip> "
                 "[workers]\n",
                 argv[0]);
    return 2;
  }
  adapter::outbound::WireGuardOption o;
  o.Name = "wg";
  o.Peer.Server = "127.0.0.1";
  o.Peer.Port = std::atoi(argv[4]);
  o.PrivateKey = argv[5];
  o.Peer.PublicKey = argv[6];
  o.Ip = argv[7];
  if (argc == 9) o.Workers = std::atoi(argv[8]);
  auto w = adapter::outbound::NewWireGuard(o);
  if (!w) {
    std::fprintf(stderr, "wireguard: %s\n", w.error().what());
    return 1;
  }
  tunnel::UpdateProxies(tunnel::ProxyTable{
      {"DIRECT", std::make_shared<tunnel::TestProxy>(adapter::outbound::NewDirect())},
      {"wg", std::make_shared<tunnel::TestProxy>(*w)}});
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  tunnel::OnRunning();
  config::Tunnel entry;
  entry.Network = {"tcp"};
  entry.Address = std::string("127.0.0.1:") + argv[1];
  entry.Target = std::string(argv[2]) + ":" + argv[3];
  entry.Proxy = "wg";
  listener::PatchTunnel({entry}, tunnel::Instance());
  // The forward runs on the inbound threads.
  for (;;) ::pause();
}
