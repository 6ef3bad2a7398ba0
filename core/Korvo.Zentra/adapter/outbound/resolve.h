#pragma once
// The address of a proxy server for UDP, as the adapters that send datagrams
// to their server need it.

#include <string>

#include "common/coro/asio.h"
#include "common/errors/error.h"
#include "common/net/contract/conn.h"
#include "common/netip/addr.h"
#include "component/resolver/resolver.h"
#include "constant/enums.h"
#include "context/context.h"

namespace zentra::adapter::outbound {

/// One address of `host` through a resolver (the resolver's own look-up).
using component::resolver::ResolveIPWithResolver;

/// The UDP address of the proxy server `address` (host:port): the host
/// resolved through `ProxyServerResolverSlot` by `prefer` (IPv4 only, IPv6
/// only, IPv6 first; dual and IPv4-first take the resolver's one address),
/// then, while IP4P conversion is on, an IP4P address replaced by the IPv4
/// address and port it carries. An IPv4-mapped result is unmapped. Errors of
/// splitting, resolution and port parsing pass through unchanged.
Task<Result<common::netip::AddrPort>> ResolveUDPAddr(const context::Context& ctx, std::string address,
                                                     constant::DNSPrefer prefer);

/// The UDP endpoint of an address and port, for the dialer's `ListenPacket`.
inline common::net::Addr UDPAddr(const common::netip::AddrPort& ep) {
  return common::net::Addr{"udp", ep.Addr().String(), ep.Port()};
}

}  // namespace zentra::adapter::outbound
