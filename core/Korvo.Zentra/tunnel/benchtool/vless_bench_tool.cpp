// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Listens on 127.0.0.1:<listen-port> as a fake inbound: every accepted stream
// goes to the tunnel with 127.0.0.1:<target-port> as its destination, and the
// tunnel (global mode) sends it through a vless node over TLS (the given
// server name, certificate not checked) to the VLESS server at
// 127.0.0.1:<vless-port>. One thread.
//
//   zentra_vless_bench_tool <listen-port> <target-port> <vless-port> <uuid> <sni>

#include <cstdlib>

#include "adapter/outbound/vless.h"
#include "tunnel/benchtool/fake_inbound.h"

using namespace zentra;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <listen-port> <target-port> <vless-port> <uuid> <sni>\n", argv[0]);
    return 2;
  }
  adapter::outbound::VlessOption o;
  o.Name = "vless";
  o.Server = "127.0.0.1";
  o.Port = std::atoi(argv[3]);
  o.UUID = argv[4];
  o.TLS = true;
  o.ServerName = argv[5];
  o.SkipCertVerify = true;
  auto v = adapter::outbound::NewVless(o);
  if (!v) {
    std::fprintf(stderr, "vless: %s\n", v.error().what());
    return 1;
  }
  return benchtool::Serve(static_cast<std::uint16_t>(std::atoi(argv[1])), static_cast<std::uint16_t>(std::atoi(argv[2])),
                          *v, tunnel::TunnelMode::Global);
}
