#pragma once
// Slots of the QUIC transport, which the executor calls. Who fills them:
// `transport::quic::Install()` (transport/quic/install.cpp).

#include <string>
#include <vector>

#include "common/slot/slot.h"

namespace zentra::transport::quic::slots {

/// Switches of the QUIC stack by their environment names ("NGTCP2_DISABLE_GSO", "NGTCP2_DISABLE_ECN").
inline common::slot::Slot<void(const std::vector<std::string>&)> SetEnv{"quic.SetEnv"};

}  // namespace zentra::transport::quic::slots
