#pragma once
// What the engine reports to its host as it happens: delay results, loaded
// providers and new connections. The engine's packages call these slots; who
// fills them: the host's `core::InstallServices` (core/services.cpp), which
// pushes each event to the app. Unfilled, an event is journaled and dropped.

#include <cstdint>
#include <string>

#include "common/slot/slot.h"

namespace zentra::hub::events::slots {

/// A URL test of (URL, proxy name) ended with this delay in milliseconds (0: failed).
inline common::slot::Slot<void(const std::string&, const std::string&, std::uint16_t)> DelayTested{
    "events.DelayTested"};
/// A provider of that name finished its initial load.
inline common::slot::Slot<void(const std::string&)> ProviderLoaded{"events.ProviderLoaded"};
/// A connection started: its record as the connection list shows it, as
/// compact JSON text.
inline common::slot::Slot<void(const std::string&)> RequestStarted{"events.RequestStarted"};

}  // namespace zentra::hub::events::slots
