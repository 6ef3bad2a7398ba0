#pragma once
// How the proxy providers join the engine.

namespace zentra::adapter::provider {

/// Fills the parser's slots of adapter/provider/slots.h: the provider parser
/// and the compatible provider.
void Install();

}  // namespace zentra::adapter::provider
