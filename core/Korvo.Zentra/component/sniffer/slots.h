#pragma once
// Slots of the sniffer set, which the executor calls before the sniffers
// exist. Who fills them: `component::sniffer::Install()`
// (component/sniffer/install.cpp) once the sniffers land; until then a call
// is journaled and succeeds without building anything.

#include "common/errors/error.h"
#include "common/slot/slot.h"

namespace zentra::config {
struct SnifferConfig;
}

namespace zentra::component::sniffer::slots {

/// Builds the sniffer dispatcher and hands it to the tunnel; a failed build
/// switches sniffing off and returns the error.
inline common::slot::Slot<Result<void>(const config::SnifferConfig&)> Update{"tunnel.UpdateSniffer"};

}  // namespace zentra::component::sniffer::slots
