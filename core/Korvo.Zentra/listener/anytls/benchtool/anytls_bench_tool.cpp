// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Port forward over AnyTLS, both ends in this process: a fake inbound on
// 127.0.0.1:<listen-port> hands every stream to the tunnel (global mode),
// whose anytls node carries it to the engine's anytls inbound on
// 127.0.0.1:<server-port> (a fresh self-signed certificate, not checked),
// which relays it to 127.0.0.1:<target-port>.
//
//   zentra_anytls_bench_tool <listen-port> <target-port> <server-port>
//
// The "udp" forms forward TCP and UDP on <listen-port> (a "tunnels" entry)
// to 127.0.0.1:<target-port> through one node: the anytls node to the
// engine's anytls inbound on <server-port> in this process, whose traffic
// the tunnel sends on DIRECT, or a trojan node to a trojan server.
//
//   zentra_anytls_bench_tool udp <listen-port> <target-port> anytls <server-port>
//   zentra_anytls_bench_tool udp <listen-port> <target-port> trojan <trojan-port> <password> <sni>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "adapter/outbound/anytls.h"
#include "adapter/outbound/direct.h"
#include "adapter/outbound/trojan.h"
#include "component/ca/ca.h"
#include "config/config.h"
#include "listener/anytls/anytls.h"
#include "listener/bridge/direct_testing.h"
#include "listener/listener.h"
#include "tunnel/benchtool/fake_inbound.h"
#include "tunnel/test_proxy.h"
#include "tunnel/tunnel.h"

using namespace zentra;

namespace {

const std::string kPassword = "bench-password";

Result<std::unique_ptr<listener::anytls::Listener>> StartInbound(constant::Tunnel& tunnel, const char* port) {
  auto pair = component::ca::NewRandomTLSKeyPair("p256");
  if (!pair) return Fail(pair.error());
  listener::anytls::AnyTLSServer record;
  record.Enable = true;
  record.Listen = std::string("127.0.0.1:") + port;
  record.Users = {{"bench", kPassword}};
  record.Certificate = pair->certificate_pem;
  record.PrivateKey = pair->private_key_pem;
  return listener::anytls::New(tunnel, {}, record);
}

Result<std::shared_ptr<adapter::outbound::AnyTLS>> AnyTLSNode(const char* port) {
  adapter::outbound::AnyTLSOption o;
  o.Name = "node";
  o.Server = "127.0.0.1";
  o.Port = std::atoi(port);
  o.Password = kPassword;
  o.SkipCertVerify = true;
  o.UDP = true;
  return adapter::outbound::NewAnyTLS(o);
}

int Usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s <listen-port> <target-port> <server-port>\n"
               "       %s udp <listen-port> <target-port> anytls <server-port>\n"
               "       %s udp <listen-port> <target-port> trojan <trojan-port> <password> <sni>\n",
               self, self, self);
  return 2;
}

int ServeUdpForward(int argc, char** argv) {
  const std::string kind = argv[4];
  constant::ProxyAdapterPtr node;
  std::unique_ptr<listener::anytls::Listener> inbound;
  if (kind == "anytls" && argc == 6) {
    // The inbound's streams and flows take the tunnel's rules: none, so DIRECT.
    auto l = StartInbound(tunnel::Instance(), argv[5]);
    if (!l) {
      std::fprintf(stderr, "anytls inbound: %s\n", l.error().what());
      return 1;
    }
    inbound = std::move(*l);
    auto a = AnyTLSNode(argv[5]);
    if (!a) {
      std::fprintf(stderr, "anytls: %s\n", a.error().what());
      return 1;
    }
    node = *a;
  } else if (kind == "trojan" && argc == 8) {
    adapter::outbound::TrojanOption o;
    o.Name = "node";
    o.Server = "127.0.0.1";
    o.Port = std::atoi(argv[5]);
    o.Password = argv[6];
    o.SNI = argv[7];
    o.SkipCertVerify = true;
    o.UDP = true;
    auto t = adapter::outbound::NewTrojan(o);
    if (!t) {
      std::fprintf(stderr, "trojan: %s\n", t.error().what());
      return 1;
    }
    node = *t;
  } else {
    return Usage(argv[0]);
  }
  tunnel::UpdateProxies(tunnel::ProxyTable{
      {"DIRECT", std::make_shared<tunnel::TestProxy>(adapter::outbound::NewDirect())},
      {"node", std::make_shared<tunnel::TestProxy>(std::move(node))}});
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  tunnel::OnRunning();
  config::Tunnel entry;
  entry.Network = {"tcp", "udp"};
  entry.Address = std::string("127.0.0.1:") + argv[2];
  entry.Target = std::string("127.0.0.1:") + argv[3];
  entry.Proxy = "node";
  listener::PatchTunnel({entry}, tunnel::Instance());
  // The forward and the inbound run on the inbound threads.
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "udp") == 0) return ServeUdpForward(argc, argv);
  if (argc != 4) return Usage(argv[0]);
  static listener::bridge::testing::DirectTestTunnel relay;
  auto server = StartInbound(relay, argv[3]);
  if (!server) {
    std::fprintf(stderr, "anytls inbound: %s\n", server.error().what());
    return 1;
  }
  auto a = AnyTLSNode(argv[3]);
  if (!a) {
    std::fprintf(stderr, "anytls: %s\n", a.error().what());
    return 1;
  }
  return benchtool::Serve(static_cast<std::uint16_t>(std::atoi(argv[1])),
                          static_cast<std::uint16_t>(std::atoi(argv[2])), *a, tunnel::TunnelMode::Global);
}
