// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// A fake inbound whose streams the tunnel (global mode) sends through a vmess
// node (plain TCP) to the VMess server at 127.0.0.1:<vmess-port>
// (scripts/bench-vmess.sh).
//
//   zentra_vmess_bench_tool <listen-port> <target-port> <vmess-port> <uuid> <cipher>

#include <cstdlib>

#include "adapter/outbound/vmess.h"
#include "tunnel/benchtool/fake_inbound.h"

using namespace zentra;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <listen-port> <target-port> <vmess-port> <uuid> <cipher>\n", argv[0]);
    return 2;
  }
  adapter::outbound::VmessOption o;
  o.Name = "vmess";
  o.Server = "127.0.0.1";
  o.Port = std::atoi(argv[3]);
  o.UUID = argv[4];
  o.Cipher = argv[5];
  auto vm = adapter::outbound::NewVmess(o);
  if (!vm) {
    std::fprintf(stderr, "vmess: %s\n", vm.error().what());
    return 1;
  }
  return benchtool::Serve(static_cast<std::uint16_t>(std::atoi(argv[1])), static_cast<std::uint16_t>(std::atoi(argv[2])),
                          *vm, tunnel::TunnelMode::Global);
}
