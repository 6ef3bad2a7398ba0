#pragma once
// The inbound kinds of the "listeners" list, put in the inbound-kind registry.

namespace zentra::listener {

/// Registers every inbound kind (listener/registry/registry.h says how to add
/// one). Called at start-up, before the first parse; later calls do nothing.
void RegisterInboundKinds();

}  // namespace zentra::listener
