#pragma once
// Conversions between the engine's address values and Asio's. Include only
// where Asio is used anyway (and link zentra_common_coro).

#include <net/if.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <charconv>

#include "common/netip/addr.h"

namespace zentra::common::netip {

/// The Asio address; an unset address gives the unspecified IPv4 address.
/// A zone becomes the scope id: a number as written, or an interface name
/// looked up (unknown names give scope 0).
inline boost::asio::ip::address ToAsio(const Addr& a) {
  if (a.Is4()) {
    auto b = a.As4();
    return boost::asio::ip::address_v4(b);
  }
  if (!a.Is6()) return boost::asio::ip::address_v4();
  unsigned long scope = 0;
  if (const auto& z = a.Zone(); !z.empty()) {
    auto [p, ec] = std::from_chars(z.data(), z.data() + z.size(), scope);
    if (ec != std::errc() || p != z.data() + z.size()) scope = if_nametoindex(z.c_str());
  }
  return boost::asio::ip::address_v6(a.As16(), static_cast<boost::asio::ip::scope_id_type>(scope));
}

/// The engine's address; a non-zero scope id becomes the interface name, or
/// its number when the interface is unknown. IPv4-mapped stays IPv6.
inline Addr FromAsio(const boost::asio::ip::address& a) {
  if (a.is_v4()) return Addr::From4(a.to_v4().to_bytes());
  auto v6 = a.to_v6();
  Addr out = Addr::From16(v6.to_bytes());
  if (auto scope = v6.scope_id(); scope != 0) {
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(scope, name) != nullptr) return out.WithZone(name);
    return out.WithZone(std::to_string(scope));
  }
  return out;
}

template <class Protocol>
typename Protocol::endpoint ToEndpoint(const AddrPort& ap) {
  return typename Protocol::endpoint(ToAsio(ap.Addr()), ap.Port());
}
inline boost::asio::ip::tcp::endpoint ToTcpEndpoint(const AddrPort& ap) {
  return ToEndpoint<boost::asio::ip::tcp>(ap);
}
inline boost::asio::ip::udp::endpoint ToUdpEndpoint(const AddrPort& ap) {
  return ToEndpoint<boost::asio::ip::udp>(ap);
}

template <class Protocol>
AddrPort FromEndpoint(const boost::asio::ip::basic_endpoint<Protocol>& ep) {
  return AddrPort(FromAsio(ep.address()), ep.port());
}

}  // namespace zentra::common::netip
