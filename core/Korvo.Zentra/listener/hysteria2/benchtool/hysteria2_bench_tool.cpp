// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Port forward over Hysteria2, both ends in this process: a fake inbound on
// 127.0.0.1:<listen-port> hands every stream to the tunnel (global mode),
// whose hysteria2 node carries it to the engine's hysteria2 inbound on
// 127.0.0.1:<server-port> (a fresh certificate, not checked), which relays
// it to 127.0.0.1:<target-port>. With a rate ("2 Gbps") both sides run
// Brutal at it; without, BBR.
//
//   zentra_hysteria2_bench_tool <listen-port> <target-port> <server-port> [rate]

#include <cstdio>
#include <cstdlib>

#include "adapter/outbound/hysteria2.h"
#include "listener/bridge/direct_testing.h"
#include "listener/hysteria2/hysteria2.h"
#include "tunnel/benchtool/fake_inbound.h"

using namespace zentra;

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s <listen-port> <target-port> <server-port> [rate]\n", argv[0]);
    return 2;
  }
  const std::string password = "bench-password";
  const std::string rate = argc == 5 ? argv[4] : "";
  static listener::bridge::testing::DirectTestTunnel relay;
  listener::hysteria2::Hysteria2Server record;
  record.Enable = true;
  record.Listen = std::string("127.0.0.1:") + argv[3];
  record.Users = {{"bench", password}};
  record.Up = rate;
  record.Down = rate;
  auto server = listener::hysteria2::New(relay, {}, record);
  if (!server) {
    std::fprintf(stderr, "hysteria2 inbound: %s\n", server.error().what());
    return 1;
  }
  adapter::outbound::Hysteria2Option o;
  o.Name = "hysteria2";
  o.Server = "127.0.0.1";
  o.Port = std::atoi(argv[3]);
  o.Password = password;
  o.SkipCertVerify = true;
  o.Up = rate;
  o.Down = rate;
  auto a = adapter::outbound::NewHysteria2(o);
  if (!a) {
    std::fprintf(stderr, "hysteria2: %s\n", a.error().what());
    return 1;
  }
  return benchtool::Serve(static_cast<std::uint16_t>(std::atoi(argv[1])),
                          static_cast<std::uint16_t>(std::atoi(argv[2])), *a, tunnel::TunnelMode::Global);
}
