#pragma once
// Slots of the TUN inbound, which the executor calls before the inbound
// exists. Who fills them: `listener::tun::Install()`
// (listener/tun/install.cpp) once the inbound lands; until then a call is
// journaled and does nothing.

#include "common/slot/slot.h"

namespace zentra::listener::tun::slots {

/// Closes the TUN device, if one is open.
inline common::slot::Slot<void()> Close{"listener.CloseTun"};

}  // namespace zentra::listener::tun::slots
