// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Listens on 127.0.0.1:<listen-port> as a fake inbound: every accepted stream
// goes to the tunnel with 127.0.0.1:<target-port> as its destination, and the
// tunnel (global mode) sends it through a trojan node to the trojan server at
// 127.0.0.1:<trojan-port> (TLS with the given server name, certificate not
// checked). One thread.
//
//   zentra_trojan_bench_tool <listen-port> <target-port> <trojan-port> <password> <sni>

#include <cstdlib>

#include "adapter/outbound/trojan.h"
#include "tunnel/benchtool/fake_inbound.h"

using namespace zentra;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <listen-port> <target-port> <trojan-port> <password> <sni>\n", argv[0]);
    return 2;
  }
  adapter::outbound::TrojanOption o;
  o.Name = "trojan";
  o.Server = "127.0.0.1";
  o.Port = std::atoi(argv[3]);
  o.Password = argv[4];
  o.SNI = argv[5];
  o.SkipCertVerify = true;
  auto t = adapter::outbound::NewTrojan(o);
  if (!t) {
    std::fprintf(stderr, "trojan: %s\n", t.error().what());
    return 1;
  }
  return benchtool::Serve(static_cast<std::uint16_t>(std::atoi(argv[1])), static_cast<std::uint16_t>(std::atoi(argv[2])),
                          *t, tunnel::TunnelMode::Global);
}
