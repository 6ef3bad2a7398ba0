// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Listens on 127.0.0.1:<listen-port> as a fake inbound: every accepted stream
// goes to the tunnel with 127.0.0.1:<target-port> as its destination, and the
// tunnel (rule mode, no rules) sends it through DIRECT. One thread.
//
//   zentra_tunnel_bench_tool <listen-port> <target-port>

#include <cstdlib>

#include "tunnel/benchtool/bench_inbound.h"

using namespace zentra;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <listen-port> <target-port>\n", argv[0]);
    return 2;
  }
  return benchtool::Serve(static_cast<std::uint16_t>(std::atoi(argv[1])), static_cast<std::uint16_t>(std::atoi(argv[2])),
                          adapter::outbound::NewDirect(), tunnel::TunnelMode::Rule);
}
