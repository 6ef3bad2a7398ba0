#pragma once
// A socks address: an IP address or a domain name, with a port. Packet
// connections that carry their own addressing hand these around.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/net/contract/conn.h"
#include "common/netip/addr.h"

namespace zentra::common::buf {

struct SocksAddr {
  netip::Addr addr;  ///< set when the host is an IP address
  std::string fqdn;  ///< set when the host is a domain name
  std::uint16_t port = 0;

  static SocksAddr FromIP(netip::Addr a, std::uint16_t port) { return {std::move(a), {}, port}; }
  static SocksAddr FromFqdn(std::string name, std::uint16_t port) { return {{}, std::move(name), port}; }
  /// An IP literal in `host` becomes an IP address; anything else a domain name.
  static SocksAddr Parse(std::string_view host, std::uint16_t port);
  /// The engine's address of `a` (network name kept out; see `ToAddr`).
  static SocksAddr FromAddr(const net::Addr& a) { return Parse(a.host, a.port); }

  bool IsIP() const { return addr.IsValid(); }
  bool IsFqdn() const { return !IsIP() && !fqdn.empty(); }
  bool IsValid() const { return IsIP() || IsFqdn(); }
  /// The host text: the IP (with zone) or the domain name.
  std::string Host() const { return IsIP() ? addr.String() : fqdn; }
  /// "host:port", an IPv6 host in brackets.
  std::string String() const;
  /// As an engine address with the given network name.
  net::Addr ToAddr(std::string network) const { return {std::move(network), Host(), port}; }

  friend bool operator==(const SocksAddr&, const SocksAddr&) = default;
};

/// Whether `name` is a valid domain name: 1 to 253 characters of labels of 1 to
/// 63 letters, digits, '-' or '_' that neither start nor end with '-', separated
/// by single dots, with an optional final dot.
bool IsDomainName(std::string_view name);

}  // namespace zentra::common::buf
