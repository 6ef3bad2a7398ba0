#pragma once
// The proxy types of this package, put in the proxy-type registry.

namespace zentra::adapter::outbound {

/// Registers every proxy type built here (adapter/registry/registry.h says
/// how to add one). Called once at start-up, before the first parse.
void RegisterProxyTypes();

}  // namespace zentra::adapter::outbound
