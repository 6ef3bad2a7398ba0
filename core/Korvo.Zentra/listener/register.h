#pragma once
// The inbound kinds of the "listeners" list, put in the inbound-kind registry.

namespace zentra::listener {

/// Registers every inbound kind (listener/registry/registry.h says how to add
/// one). Called once at start-up, before the first parse.
void RegisterInboundKinds();

}  // namespace zentra::listener
