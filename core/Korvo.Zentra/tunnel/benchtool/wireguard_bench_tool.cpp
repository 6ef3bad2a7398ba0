// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// A fake inbound whose streams the tunnel (global mode) sends through a
// wireguard node to <target-ip>:<target-port> behind the WireGuard peer at
// 127.0.0.1:<wg-port> (scripts/bench-wireguard.sh).
//
//   zentra_wireguard_bench_tool <listen-port> <target-ip> <target-port> <wg-port> <private-key> <peer-key> <local-ip>

#include <cstdlib>

#include "adapter/outbound/wireguard.h"
#include "tunnel/benchtool/fake_inbound.h"

using namespace zentra;

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s <listen-port> <target-ip> <target-port> <wg-port> <private-key> <peer-key> <local-ip>\n",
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
  auto w = adapter::outbound::NewWireGuard(o);
  if (!w) {
    std::fprintf(stderr, "wireguard: %s\n", w.error().what());
    return 1;
  }
  return benchtool::Serve(static_cast<std::uint16_t>(std::atoi(argv[1])), static_cast<std::uint16_t>(std::atoi(argv[3])),
                          *w, tunnel::TunnelMode::Global, argv[2]);
}
