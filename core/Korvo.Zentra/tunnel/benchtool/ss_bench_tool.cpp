// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Listens on 127.0.0.1:<listen-port> as a fake inbound: every accepted stream
// goes to the tunnel with 127.0.0.1:<target-port> as its destination, and the
// tunnel (global mode) sends it through an ss node to the Shadowsocks server at
// 127.0.0.1:<ss-port>. One thread, like ss-tunnel.
//
//   zentra_ss_bench_tool <listen-port> <target-port> <ss-port> <cipher> <password>

#include <cstdlib>

#include "adapter/outbound/shadowsocks.h"
#include "tunnel/benchtool/bench_inbound.h"

using namespace zentra;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <listen-port> <target-port> <ss-port> <cipher> <password>\n", argv[0]);
    return 2;
  }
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
  return benchtool::Serve(static_cast<std::uint16_t>(std::atoi(argv[1])), static_cast<std::uint16_t>(std::atoi(argv[2])),
                          *ss, tunnel::TunnelMode::Global);
}
