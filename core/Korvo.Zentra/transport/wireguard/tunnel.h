#pragma once
// One WireGuard tunnel at work: the device, its bind and its user-space
// stack, wired together on the stack thread, with the device's timers on a
// real clock. Other executors reach it through `Owned<Tunnel>` (see `Open`).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/coro/owned.h"
#include "common/net/contract/conn.h"
#include "common/netip/addr.h"
#include "transport/wireguard/bind.h"
#include "transport/wireguard/crypto_pool.h"
#include "transport/wireguard/device.h"
#include "transport/wireguard/netstack.h"

namespace zentra::transport::wireguard {

struct TunnelOptions {
  std::vector<common::netip::Prefix> local;
  int mtu = 1408;
  std::shared_ptr<Bind> bind;
  /// The device's workers: 0 seals and opens on the stack thread itself (the
  /// device's default); n spreads that over n of the engine's I/O contexts
  /// (as many as there are beside the home one, when fewer).
  int workers = 0;
  /// Device lines: verbose (error false) and error lines.
  std::function<void(bool error, const std::string& line)> log;
};

class Tunnel {
 public:
  /// Made on the stack thread.
  explicit Tunnel(TunnelOptions o);
  ~Tunnel();

  /// A tunnel made on the stack thread, reached through the bridge.
  static common::coro::Owned<Tunnel> Open(TunnelOptions o);

  Result<void> IpcSet(std::string_view text);
  /// Brings the stack up and starts receiving.
  Result<void> Start();
  Task<Result<common::net::ConnPtr>> DialTcp(const common::netip::AddrPort& to, common::net::Deadline deadline,
                                             DialCancel cancel = nullptr);
  Result<common::net::PacketConnPtr> ListenUdp(const common::netip::AddrPort& to);
  void Close();
  const Device& device() const { return *device_; }
  /// The device's workers, or null when it seals and opens itself.
  const CryptoPool* workers() const { return pool_.get(); }

 private:
  void Rearm();

  TunnelOptions opt_;
  std::unique_ptr<Device> device_;
  std::unique_ptr<CryptoPool> pool_;
  std::unique_ptr<Netstack> stack_;
  asio::steady_timer timer_;
  TimePoint armed_ = TimePoint::max();
  bool closed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zentra::transport::wireguard
