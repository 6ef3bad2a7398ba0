#include "common/net/socket/socket_conn.h"

#include <cstdlib>

#include "common/netip/addr.h"

namespace zentra::common::net::socket {

Addr FromEndpoint(const char* network, const asio::ip::address& ip, std::uint16_t port) {
  // Written by hand for IPv4 (every connection names both its ends); the
  // library's text goes through inet_ntop and sprintf.
  if (ip.is_v4()) return {network, netip::Addr::From4(ip.to_v4().to_bytes()).String(), port};
  const auto v6 = ip.to_v6();
  std::string host = asio::ip::address_v6(v6.to_bytes()).to_string();
  if (v6.scope_id() != 0) host += "%" + std::to_string(v6.scope_id());
  return {network, std::move(host), port};
}

Result<asio::ip::address> ToAsioAddress(const Addr& a) {
  auto ip = netip::ParseAddr(a.host);
  if (!ip) return Fail(ip.error());
  if (ip->Is4()) return asio::ip::address(asio::ip::address_v4(ip->As4()));
  unsigned long scope = 0;
  if (!ip->Zone().empty()) scope = std::strtoul(ip->Zone().c_str(), nullptr, 10);
  return asio::ip::address(asio::ip::address_v6(ip->As16(), static_cast<asio::ip::scope_id_type>(scope)));
}

}  // namespace zentra::common::net::socket
