#pragma once
// The dialer through which DNS clients reach their name servers: directly,
// through a named proxy or group, or through the rules ("RULES"). Its
// connections are listed among the live ones but not counted in the totals.

#include <string>

#include "common/net/contract/conn.h"
#include "component/resolver/resolver.h"
#include "constant/adapters.h"
#include "context/context.h"

namespace zentra::tunnel {

class DNSDialer {
 public:
  DNSDialer(component::resolver::ResolverPtr r, constant::ProxyAdapterPtr proxy_adapter, std::string proxy_name)
      : r_(std::move(r)), proxy_adapter_(std::move(proxy_adapter)), proxy_name_(std::move(proxy_name)) {}

  /// A stream to `address` ("host:port"); for a "udp" network a datagram
  /// connection bound to it.
  Task<Result<common::net::ConnPtr>> DialContext(const context::Context& ctx, std::string network,
                                                 std::string address);
  /// A packet connection toward `address`.
  Task<Result<common::net::PacketConnPtr>> ListenPacket(const context::Context& ctx, std::string network,
                                                        std::string address);

 private:
  component::resolver::ResolverPtr r_;
  constant::ProxyAdapterPtr proxy_adapter_;
  std::string proxy_name_;
};

inline DNSDialer NewDNSDialer(component::resolver::ResolverPtr r, constant::ProxyAdapterPtr proxy_adapter,
                              std::string proxy_name) {
  return DNSDialer(std::move(r), std::move(proxy_adapter), std::move(proxy_name));
}

}  // namespace zentra::tunnel
