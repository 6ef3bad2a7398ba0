#pragma once
// Slots of the outbound adapters, which the configuration parser (built below
// them) calls to make the built-in adapters and the configured proxies. Who
// fills them: `adapter::Install()` (adapter/install.cpp), which also puts the
// proxy types in their registry; unfilled, a call is journaled and answers
// nothing (a parse fails with "adapters are not installed").

#include "common/errors/error.h"
#include "common/slot/slot.h"
#include "common/value/value.h"
#include "constant/adapters.h"

namespace zentra::adapter::slots {

/// One of the five built-in adapters (Direct, Reject, RejectDrop, Compatible, Pass).
inline common::slot::Slot<constant::ProxyAdapterPtr(constant::AdapterType)> NewBuiltin{"adapter.NewBuiltin"};
/// Wraps an adapter as a proxy with an empty delay history.
inline common::slot::Slot<constant::ProxyPtr(constant::ProxyAdapterPtr)> NewProxy{"adapter.NewProxy"};
/// One entry of "proxies", built by the type its "type" names.
inline common::slot::Slot<Result<constant::ProxyPtr>(const common::value::Map&)> ParseProxy{
    "adapter.ParseProxy", [](const common::value::Map&) -> Result<constant::ProxyPtr> {
      return Fail(Error("adapters are not installed"));
    }};

}  // namespace zentra::adapter::slots
