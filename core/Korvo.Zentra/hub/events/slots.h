#pragma once
// What the engine reports to its host as it happens: delay results, loaded
// providers and new connections. The engine's packages call these slots; who
// fills them: the host's `core::InstallServices` (core/services.cpp), which
// pushes each event to the app. Unfilled, an event is journaled and dropped.

#include <cstdint>
#include <functional>
#include <string>

#include "common/format/json_writer.h"
#include "common/slot/slot.h"

namespace zentra::hub::events::slots {

/// A URL test of (URL, proxy name) ended with this delay in milliseconds (0: failed).
inline common::slot::Slot<void(const std::string&, const std::string&, std::uint16_t)> DelayTested{
    "events.DelayTested"};
/// A provider of that name finished its initial load.
inline common::slot::Slot<void(const std::string&)> ProviderLoaded{"events.ProviderLoaded"};
/// Writes one record as compact JSON into the writer it is given.
using JsonRecord = std::function<void(common::format::JsonWriter&)>;
/// A connection started: what writes its record as the connection list shows
/// it, so that the record goes straight into the text that carries it.
inline common::slot::Slot<void(const JsonRecord&)> RequestStarted{"events.RequestStarted"};

}  // namespace zentra::hub::events::slots
