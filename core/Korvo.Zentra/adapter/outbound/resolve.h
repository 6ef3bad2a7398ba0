#pragma once
// Host resolution for the adapters of this package, through the system
// resolver until the engine's resolver slots are filled.

#include <string>

#include "common/coro/asio.h"
#include "common/errors/error.h"
#include "common/netip/addr.h"

namespace zentra::adapter::outbound {

/// One address of `host`: an IPv4 one when there is any, else an IPv6 one
/// (picked at random); an IP literal is returned as it is.
Task<Result<common::netip::Addr>> ResolveIP(std::string host);

}  // namespace zentra::adapter::outbound
