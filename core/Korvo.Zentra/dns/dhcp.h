#pragma once
// Nameservers learned from the DHCP server of an interface: one DISCOVER,
// the servers of the first matching OFFER, asked again when the interface's
// IPv4 address changes or after an hour.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/netip/addr.h"
#include "dns/client.h"
#include "dns/dhcpmsg/dhcpmsg.h"

namespace zentra::dns {

inline const Error ErrDHCPNotResponding{"DHCP not responding"};
inline const Error ErrDNSOptionNotFound{"DNS option not found"};

/// One DISCOVER/OFFER exchange on the interface `iface` within `ctx`.
Task<Result<std::vector<common::netip::Addr>>> ResolveDNSFromDHCP(const context::Context& ctx, std::string iface);

struct DHCPClientOptions {
  using Query = std::function<Task<Result<std::vector<common::netip::Addr>>>(const context::Context&, std::string)>;
  /// The DHCP exchange (tests put a fake here).
  Query query = ResolveDNSFromDHCP;
  /// The interface's IPv4 prefix (tests put a fake here).
  std::function<Task<Result<common::netip::Prefix>>(std::string)> iface_addr;
  std::chrono::steady_clock::duration recheck{std::chrono::seconds(20)};
  std::chrono::steady_clock::duration validity{std::chrono::hours(1)};
  std::chrono::steady_clock::duration query_timeout{std::chrono::seconds(60)};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

/// The client of the nameserver dhcp://`iface`.
ClientPtr NewDHCPClient(std::string iface, DHCPClientOptions options = {});

}  // namespace zentra::dns
