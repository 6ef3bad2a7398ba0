// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Listens on 127.0.0.1:<listen-port> as a fake inbound: every accepted stream
// goes to the tunnel with 127.0.0.1:<target-port> as its destination, and the
// tunnel (global mode) sends it through an ss node to the Shadowsocks server at
// 127.0.0.1:<ss-port>. One thread, like ss-tunnel. With a sixth argument the
// node runs over the kcptun plug-in with those plugin-opts (YAML), and
// <ss-port> is the kcptun server's UDP port.
//
//   zentra_ss_bench_tool <listen-port> <target-port> <ss-port> <cipher> <password> [kcptun-opts]

#include <cstdlib>

#include "adapter/outbound/shadowsocks.h"
#include "tunnel/benchtool/fake_inbound.h"

using namespace zentra;

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s <listen-port> <target-port> <ss-port> <cipher> <password> [kcptun-opts]\n",
                 argv[0]);
    return 2;
  }
  adapter::outbound::ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = std::atoi(argv[3]);
  o.Cipher = argv[4];
  o.Password = argv[5];
  if (argc == 7) {
    auto opts = common::value::ParseYAML(argv[6]);
    if (!opts) {
      std::fprintf(stderr, "kcptun-opts: %s\n", opts.error().what());
      return 2;
    }
    o.Plugin = "kcptun";
    o.PluginOpts = std::move(*opts);
  }
  auto ss = adapter::outbound::NewShadowSocks(o);
  if (!ss) {
    std::fprintf(stderr, "ss: %s\n", ss.error().what());
    return 1;
  }
  return benchtool::Serve(static_cast<std::uint16_t>(std::atoi(argv[1])), static_cast<std::uint16_t>(std::atoi(argv[2])),
                          *ss, tunnel::TunnelMode::Global);
}
