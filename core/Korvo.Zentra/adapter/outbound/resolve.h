#pragma once
// One address of a host through a resolver slot, as the adapters' UDP
// resolution needs it.

#include <string>

#include "common/coro/asio.h"
#include "common/errors/error.h"
#include "common/netip/addr.h"
#include "component/resolver/resolver.h"
#include "context/context.h"

namespace zentra::adapter::outbound {

/// One address of `host` through `r`: a random IPv4 one when there is any,
/// else a random IPv6 one; "couldn't find ip" when there is none.
Task<Result<common::netip::Addr>> ResolveIPWithResolver(const context::Context& ctx, std::string host,
                                                        component::resolver::ResolverPtr r);

/// One address of a proxy server's host through `ProxyServerResolverSlot`; an
/// IP literal is returned as it is.
Task<Result<common::netip::Addr>> ResolveIP(std::string host);

}  // namespace zentra::adapter::outbound
