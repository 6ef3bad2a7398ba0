#pragma once
// Fills the QUIC transport's slots (`slots.h`).

namespace zentra::transport::quic {

/// From now on the executor's QUIC switches ("NGTCP2_DISABLE_GSO",
/// "NGTCP2_DISABLE_ECN") are set in the environment, where the endpoint
/// reads them when it starts a transport.
void Install();

}  // namespace zentra::transport::quic
