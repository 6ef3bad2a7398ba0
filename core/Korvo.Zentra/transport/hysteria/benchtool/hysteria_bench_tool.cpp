// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Port forward over Hysteria: a fake inbound on 127.0.0.1:<listen-port>
// hands every stream to the tunnel (global mode), whose hysteria node carries
// it to the Hysteria server on 127.0.0.1:<server-port> (certificate not
// checked, authentication "bench-auth"), which relays it to
// 127.0.0.1:<target-port>. Both rates are <rate> ("400 Mbps").
//
//   zentra_hysteria_bench_tool <listen-port> <target-port> <server-port> <rate>

#include <cstdio>
#include <cstdlib>

#include "adapter/outbound/hysteria.h"
#include "tunnel/benchtool/fake_inbound.h"

using namespace zentra;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <listen-port> <target-port> <server-port> <rate>\n", argv[0]);
    return 2;
  }
  adapter::outbound::HysteriaOption o;
  o.Name = "hysteria";
  o.Server = "127.0.0.1";
  o.Port = std::atoi(argv[3]);
  o.AuthString = "bench-auth";
  o.SkipCertVerify = true;
  o.Up = argv[4];
  o.Down = argv[4];
  auto a = adapter::outbound::NewHysteria(o);
  if (!a) {
    std::fprintf(stderr, "hysteria: %s\n", a.error().what());
    return 1;
  }
  return benchtool::Serve(static_cast<std::uint16_t>(std::atoi(argv[1])),
                          static_cast<std::uint16_t>(std::atoi(argv[2])), *a, tunnel::TunnelMode::Global);
}
