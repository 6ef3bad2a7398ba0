#pragma once
// The wireguard adapter: a WireGuard (or AmneziaWG) client over a user-space
// TCP/IP stack inside the engine. Every proxied stream or UDP session is a
// socket of that stack; its packets travel encrypted to the peers. The device
// is built at construction, configured with its key=value text and started on
// the first request, and its peers' endpoints are resolved again on an
// interval.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "common/coro/owned.h"
#include "common/coro/semaphore.h"
#include "common/netip/addr.h"
#include "component/resolver/resolver.h"
#include "transport/wireguard/bind.h"
#include "transport/wireguard/tunnel.h"

namespace zentra::adapter::outbound {

struct WireGuardPeerOption {
  std::string Server;
  int Port = 0;
  std::string PublicKey;
  std::string PreSharedKey;
  std::vector<std::uint8_t> Reserved;
  std::vector<std::string> AllowedIPs;
  static const common::structure::FieldTable<WireGuardPeerOption>& Fields();
};

struct AmneziaWGOption {
  int JC = 0, JMin = 0, JMax = 0, S1 = 0, S2 = 0, S3 = 0, S4 = 0;
  std::string H1, H2, H3, H4, I1, I2, I3, I4, I5, J1, J2, J3;
  std::int64_t ITime = 0;
  static const common::structure::FieldTable<AmneziaWGOption>& Fields();
};

/// "wireguard" proxy entries.
struct WireGuardOption {
  BasicOption Basic;
  WireGuardPeerOption Peer;  // the top-level single peer
  std::string Name;
  std::string Ip;
  std::string Ipv6;
  std::string PrivateKey;
  int Workers = 0;
  int MTU = 0;
  bool UDP = false;
  int PersistentKeepalive = 0;
  std::optional<AmneziaWGOption> AmneziaWG;
  std::vector<WireGuardPeerOption> Peers;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  int RefreshServerIPInterval = 0;
  static const common::structure::FieldTable<WireGuardOption>& Fields();

  /// The local tunnel addresses, IPv4 first.
  Result<std::vector<common::netip::Prefix>> Prefixes() const;
};

/// Builds the resolver of remote-dns-resolve: nameserver entries, IPv6 on,
/// and the adapter their queries go through (a stand-in holding the entry
/// weakly, which the resolver keeps). Filled by the DNS side; empty,
/// remote-dns-resolve fails at construction.
using WireGuardResolverFactory = std::function<Result<component::resolver::ResolverPtr>(
    const std::vector<std::string>& servers, bool ipv6, std::weak_ptr<constant::ProxyAdapter> via)>;
void SetWireGuardResolverFactory(WireGuardResolverFactory f);

class WireGuard final : public Base {
 public:
  using Clock = std::chrono::steady_clock;

  WireGuard(BaseOption base, WireGuardOption option);
  ~WireGuard() override;

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  Task<Result<void>> ResolveUDP(const context::Context& ctx, constant::Metadata& m) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  Result<void> Close() override;

  /// The configuration text: full, or update-only (peers that moved).
  Task<Result<std::string>> genIpcConf(const context::Context& ctx, bool update_only);
  /// A peer address resolved for UDP with the adapter's stack preference.
  Task<Result<common::netip::AddrPort>> resolve(const context::Context& ctx, std::string host, std::uint16_t port);
  /// Resolves the peers again when the interval has passed.
  Task<void> updateServerAddr(const context::Context& ctx);

  /// A stream through the tunnel to an IP destination.
  Task<Result<common::net::ConnPtr>> DialTunnel(common::netip::AddrPort to, const context::Context& ctx);

  const WireGuardOption& Option() const { return option_; }
  transport::wireguard::Bind& BindForTest() { return *bind_; }
  /// How many times the device got its full text.
  int SetupsForTest() const { return setups_.load(); }
  void SetClockForTest(std::function<Clock::time_point()> now) { now_ = std::move(now); }
  common::coro::Owned<transport::wireguard::Tunnel> TunnelForTest() const { return tunnel_; }

 private:
  friend Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option);
  Task<Result<void>> init(const context::Context& ctx);
  Task<Result<void>> IpcSet(std::string text);
  Result<void> RecordEndpoint(const std::string& configured, const common::netip::AddrPort& ep, bool update_only,
                              bool& skip);

  WireGuardOption option_;  // keys in hexadecimal
  std::string connect_host_;
  std::uint16_t connect_port_ = 0;
  std::vector<common::netip::Prefix> local_;
  bool ipv6_ = false;
  std::shared_ptr<transport::wireguard::Bind> bind_;
  common::coro::Owned<transport::wireguard::Tunnel> tunnel_;
  component::resolver::ResolverPtr resolver_;
  std::function<Clock::time_point()> now_;

  std::atomic<bool> init_ok_{false};
  common::coro::Semaphore init_mutex_{1};
  std::optional<Error> init_err_;
  std::atomic<int> setups_{0};

  std::mutex addr_mu_;  // serverAddrMap
  std::map<std::string, common::netip::AddrPort> server_addr_map_;
  std::atomic<std::int64_t> server_addr_time_{0};
  std::atomic<bool> refreshing_{false};
};

Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option);

}  // namespace zentra::adapter::outbound
