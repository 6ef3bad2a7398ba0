#pragma once
// The TUN handler: what the stack calls for every TCP connection, UDP flow
// and ICMP echo. Hijacked DNS is answered in the engine by the local DNS
// handler chain; the rest goes to the inbound bridge. Beside it the two
// interface finders of the TUN inbound: the package finder over the
// interface table, and the finder the inbound installs in the dialer so the
// engine's own sockets never go into the device.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/netip/addr.h"
#include "component/dialer/dialer.h"
#include "component/iface/iface.h"
#include "listener/bridge/bridge.h"
#include "listener/tun/stack.h"

namespace zentra::listener::tun {

using common::netip::AddrPort;

class Handler final : public StackHandler {
 public:
  Handler(bridge::ListenerHandlerPtr bridge, std::vector<AddrPort> dns_adds, bool disable_icmp_forwarding)
      : bridge_(std::move(bridge)), dns_adds_(std::move(dns_adds)), disable_icmp_(disable_icmp_forwarding) {}

  /// Loopback port 53 always; an entry equal to the destination; an
  /// unspecified entry for any destination on port 53.
  bool ShouldHijackDns(const AddrPort& dst) const override;

  Task<Result<void>> NewConnection(common::net::ConnPtr conn, bridge::InboundContext m) override;
  Task<Result<void>> NewPacketConnection(common::net::PacketConnPtr conn, bridge::InboundContext m) override;
  Task<Result<std::optional<component::dialer::Control>>> PrepareConnection(std::string network,
                                                                           common::netip::Addr src,
                                                                           common::netip::Addr dst) override;
  const std::vector<AddrPort>& DnsAdds() const { return dns_adds_; }

 private:
  bridge::ListenerHandlerPtr bridge_;
  std::vector<AddrPort> dns_adds_;
  bool disable_icmp_;
};

/// Read deadline of a hijacked stream or flow, and the limit of one query.
inline constexpr std::chrono::seconds kHijackReadTimeout{10};
inline constexpr std::chrono::seconds kHijackQueryTimeout{5};
inline constexpr std::size_t kHijackPacketSize = 2048;

/// The package finder over a synchronous copy of the interface table.
class DefaultInterfaceFinder {
 public:
  /// Rebuilds the table (and the shared cache of the dialer's side).
  Result<void> Update();
  Result<component::iface::InterfacePtr> ByName(const std::string& name);
  Result<component::iface::InterfacePtr> ByIndex(int index);
  Result<component::iface::InterfacePtr> ByAddr(const common::netip::Addr& addr);

 private:
  Result<component::iface::TablePtr> Table();
  std::mutex mu_;
  component::iface::TablePtr table_;
  std::vector<component::iface::Interface> list_;
};
DefaultInterfaceFinder& PackageFinder();
/// Times `ByName` and `ByIndex` refresh the table for a name the system
/// lists but the table lacks.
inline constexpr int kFinderRetries = 3;

/// Tells the name of the system's default interface (the monitor's answer).
class DefaultInterfaceSource {
 public:
  virtual ~DefaultInterfaceSource() = default;
  virtual std::string DefaultInterfaceName() const = 0;
};

/// The dialer's finder while an auto-detecting TUN inbound runs.
class DialerInterfaceFinder final : public component::dialer::InterfaceFinder {
 public:
  DialerInterfaceFinder(std::string tun_name, std::shared_ptr<const DefaultInterfaceSource> monitor)
      : tun_name_(std::move(tun_name)), monitor_(std::move(monitor)) {}
  std::string FindInterfaceName(const common::netip::Addr& destination) override;
  std::string DefaultInterfaceName(const common::netip::Addr& addr);

 private:
  std::string tun_name_;
  std::shared_ptr<const DefaultInterfaceSource> monitor_;
};

}  // namespace zentra::listener::tun
