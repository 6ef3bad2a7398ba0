#pragma once
// Slots of the executor, which the configuration parser (built below it)
// calls: the general settings a parse runs under, and the geodata settings in
// force. Who fills them: `hub::executor::Install()` (hub/executor/executor.cpp);
// unfilled, a call is journaled and changes nothing.

#include <functional>
#include <string>

#include "common/slot/slot.h"

namespace zentra::config {
struct General;
}

namespace zentra::hub::executor::slots {

/// Applies the general settings for the time of a parse; the returned step
/// puts the earlier ones back (empty when there is nothing to put back).
inline common::slot::Slot<std::function<void()>(const config::General&)> TemporaryUpdateGeneral{
    "executor.TemporaryUpdateGeneral"};
/// The geodata loader and the site matcher in force.
inline common::slot::Slot<std::string()> GeodataLoader{"executor.GeodataLoader"};
inline common::slot::Slot<std::string()> GeositeMatcher{"executor.GeositeMatcher"};

}  // namespace zentra::hub::executor::slots
