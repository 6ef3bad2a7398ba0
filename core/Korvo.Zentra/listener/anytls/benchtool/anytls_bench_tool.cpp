// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Port forward over AnyTLS, both ends in this process: a fake inbound on
// 127.0.0.1:<listen-port> hands every stream to the tunnel (global mode),
// whose anytls node carries it to the engine's anytls inbound on
// 127.0.0.1:<server-port> (a fresh self-signed certificate, not checked),
// which relays it to 127.0.0.1:<target-port>.
//
//   zentra_anytls_bench_tool <listen-port> <target-port> <server-port>

#include <cstdio>
#include <cstdlib>

#include "adapter/outbound/anytls.h"
#include "component/ca/ca.h"
#include "listener/anytls/anytls.h"
#include "listener/bridge/direct_testing.h"
#include "tunnel/benchtool/fake_inbound.h"

using namespace zentra;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <listen-port> <target-port> <server-port>\n", argv[0]);
    return 2;
  }
  const std::string password = "bench-password";
  auto pair = component::ca::NewRandomTLSKeyPair("p256");
  if (!pair) return 1;
  static listener::bridge::testing::DirectTestTunnel relay;
  listener::anytls::AnyTLSServer record;
  record.Enable = true;
  record.Listen = std::string("127.0.0.1:") + argv[3];
  record.Users = {{"bench", password}};
  record.Certificate = pair->certificate_pem;
  record.PrivateKey = pair->private_key_pem;
  auto server = listener::anytls::New(relay, {}, record);
  if (!server) {
    std::fprintf(stderr, "anytls inbound: %s\n", server.error().what());
    return 1;
  }
  adapter::outbound::AnyTLSOption o;
  o.Name = "anytls";
  o.Server = "127.0.0.1";
  o.Port = std::atoi(argv[3]);
  o.Password = password;
  o.SkipCertVerify = true;
  auto a = adapter::outbound::NewAnyTLS(o);
  if (!a) {
    std::fprintf(stderr, "anytls: %s\n", a.error().what());
    return 1;
  }
  return benchtool::Serve(static_cast<std::uint16_t>(std::atoi(argv[1])),
                          static_cast<std::uint16_t>(std::atoi(argv[2])), *a, tunnel::TunnelMode::Global);
}
