#pragma once
// How the proxy groups join the engine.

namespace zentra::adapter::outboundgroup {

/// Fills the slots of adapter/outboundgroup/slots.h: the group parser and the
/// selector the parser makes "GLOBAL" from.
void Install();

}  // namespace zentra::adapter::outboundgroup
