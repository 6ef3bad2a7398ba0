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

/// One address of `host` through a resolver (the resolver's own look-up).
using component::resolver::ResolveIPWithResolver;

/// One address of a proxy server's host through `ProxyServerResolverSlot`; an
/// IP literal is returned as it is.
Task<Result<common::netip::Addr>> ResolveIP(std::string host);

}  // namespace zentra::adapter::outbound
