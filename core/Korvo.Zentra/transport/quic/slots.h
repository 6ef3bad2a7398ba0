#pragma once
// Slots of the QUIC transport, which the executor calls before the transport
// exists. Who fills them: `transport::quic::Install()`
// (transport/quic/install.cpp) once the transport lands; until then a call is
// journaled and does nothing.

#include <string>
#include <vector>

#include "common/slot/slot.h"

namespace zentra::transport::quic::slots {

/// Switches of the QUIC stack by their environment names ("QUIC_GO_DISABLE_GSO", ...).
inline common::slot::Slot<void(const std::vector<std::string>&)> SetEnv{"quic.SetEnv"};

}  // namespace zentra::transport::quic::slots
