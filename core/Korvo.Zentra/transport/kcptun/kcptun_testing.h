#pragma once
// Test helpers for the kcptun carrier: Debian's kcptun-client and
// kcptun-server on loopback ports the test picked, and the flags that give
// them the same settings as a `Config`.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/peer.h"
#include "testing/ports.h"
#include "transport/kcptun/config.h"

namespace zentra::transport::kcptun::kcptest {

/// True when some socket holds UDP port `port` of 127.0.0.1.
inline bool UdpBound(std::uint16_t port) { return !zentra::testing::UdpPortFree(port); }

/// The peer programs' flags for what `c` sets (the defaults of both sides
/// agree, so only set fields are given).
inline std::vector<std::string> Flags(const Config& c) {
  std::vector<std::string> f;
  auto add = [&](const char* name, const std::string& v) {
    f.push_back(name);
    f.push_back(v);
  };
  add("--key", c.Key.empty() ? std::string(kDefaultKey) : c.Key);
  if (!c.Crypt.empty()) add("--crypt", c.Crypt);
  if (!c.Mode.empty()) add("--mode", c.Mode);
  if (c.DataShard != 0 || c.ParityShard != 0) {
    add("--datashard", std::to_string(c.DataShard));
    add("--parityshard", std::to_string(c.ParityShard));
  }
  if (c.MTU != 0) add("--mtu", std::to_string(c.MTU));
  if (c.SmuxVer != 0) add("--smuxver", std::to_string(c.SmuxVer));
  if (c.NoComp) f.push_back("--nocomp");
  f.push_back("--quiet");
  return f;
}

/// kcptun-server on UDP `port`, forwarding to TCP 127.0.0.1:`target`; ready
/// once it has bound the port itself. Another program may take a port picked
/// free before it binds it: it then starts again on another free port (up to
/// three times), which `port` is then.
inline std::unique_ptr<zentra::testing::Peer> KcptunServer(std::uint16_t& port, std::uint16_t target, const Config& c) {
  std::unique_ptr<zentra::testing::Peer> peer;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) port = zentra::testing::FreePort(SOCK_DGRAM);
    std::vector<std::string> args{"/usr/bin/kcptun-server", "--listen", "127.0.0.1:" + std::to_string(port),
                                  "--target", "127.0.0.1:" + std::to_string(target)};
    for (auto& f : Flags(c)) args.push_back(f);
    const std::uint16_t at = port;
    peer = std::make_unique<zentra::testing::Peer>(
        std::move(args), std::function<bool(pid_t)>([at](pid_t pid) { return zentra::testing::BindsUdp(pid, at); }));
    if (peer->Ready()) break;
  }
  return peer;
}

/// kcptun-client on TCP `local`, to the KCP server on UDP `remote`.
inline std::unique_ptr<zentra::testing::Peer> KcptunClient(std::uint16_t local, std::uint16_t remote, const Config& c) {
  std::vector<std::string> args{"/usr/bin/kcptun-client", "--localaddr", "127.0.0.1:" + std::to_string(local),
                                "--remoteaddr", "127.0.0.1:" + std::to_string(remote)};
  for (auto& f : Flags(c)) args.push_back(f);
  return std::make_unique<zentra::testing::Peer>(std::move(args), local);
}

}  // namespace zentra::transport::kcptun::kcptest
