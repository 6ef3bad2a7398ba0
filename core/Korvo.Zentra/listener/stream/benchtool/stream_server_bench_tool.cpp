// Serves VMess or Trojan on 127.0.0.1:<port> with the engine's server
// inbound, over TLS when a certificate and key (PEM files) are given and
// inside WebSocket when a path is; every stream goes through the tunnel in
// direct mode, as the engine would carry it, until the process is killed.
//
//   zentra_stream_server_bench_tool vmess|trojan <port> <uuid|password> [<cert> <key> [<ws-path>]]

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "adapter/outbound/direct.h"
#include "listener/sing_vmess/sing_vmess.h"
#include "listener/trojan/trojan.h"
#include "tunnel/test_proxy.h"
#include "tunnel/tunnel.h"

using namespace zentra;

namespace {

std::string Slurp(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s vmess|trojan <port> <uuid|password> [<cert> <key> [<ws-path>]]\n", argv[0]);
    return 2;
  }
  tunnel::UpdateProxies(
      tunnel::ProxyTable{{"DIRECT", std::make_shared<tunnel::TestProxy>(adapter::outbound::NewDirect())}});
  tunnel::SetMode(tunnel::TunnelMode::Direct);
  tunnel::OnRunning();
  const std::string kind = argv[1];
  const std::string listen = std::string("127.0.0.1:") + argv[2];
  const std::string cert = argc >= 6 ? Slurp(argv[4]) : "", key = argc >= 6 ? Slurp(argv[5]) : "";
  const std::string ws = argc == 7 ? argv[6] : "";
  Result<std::unique_ptr<constant::MultiAddrListener>> l = Fail(Error("unknown kind " + kind));
  if (kind == "vmess") {
    listener::config::VmessServer r;
    r.Enable = true;
    r.Listen = listen;
    r.Users = {{"bench", argv[3], 0}};
    r.Carrier.Certificate = cert;
    r.Carrier.PrivateKey = key;
    r.Carrier.WsPath = ws;
    l = listener::sing_vmess::New(r, tunnel::Instance(), {});
  } else if (kind == "trojan") {
    listener::config::TrojanServer r;
    r.Enable = true;
    r.Listen = listen;
    r.Users = {{"bench", argv[3]}};
    r.Carrier.Certificate = cert;
    r.Carrier.PrivateKey = key;
    r.Carrier.WsPath = ws;
    l = listener::trojan::New(r, tunnel::Instance(), {});
  }
  if (!l) {
    std::fprintf(stderr, "listen: %s\n", l.error().what());
    return 1;
  }
  for (;;) ::pause();
}
