#pragma once
// Slots of the named listener set (the "listeners" section), which the host
// calls before that set exists. Who fills them: `listener::Install()`
// (listener/install.cpp) once the set lands; until then a call is journaled
// and does nothing.

#include <map>
#include <string>

#include "common/slot/slot.h"
#include "constant/listener.h"

namespace zentra::listener::slots {

/// Brings the running named listeners in line with the configured ones.
inline common::slot::Slot<void(const std::map<std::string, constant::InboundListenerPtr>&)> PatchInboundListeners{
    "listener.PatchInboundListeners"};

}  // namespace zentra::listener::slots
