#pragma once
// How the outbound adapters join the engine.

namespace zentra::adapter {

/// Puts the proxy types in their registry and fills the slots of
/// adapter/slots.h with the built-in adapters and the proxy parser. Called
/// once at start-up, before the first parse.
void Install();

}  // namespace zentra::adapter
