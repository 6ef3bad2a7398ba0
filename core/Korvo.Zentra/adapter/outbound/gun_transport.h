#pragma once
// gun calls (gRPC) of one adapter over pooled HTTP/2 connections to its
// server.

#include <memory>
#include <string>

#include "component/dialer/dialer.h"
#include "component/tls/config.h"
#include "transport/gun/gun.h"

namespace zentra::adapter::outbound {

/// A gun transport whose connections dial the server at `addr` with `options`
/// (or through the proxy `dialer_proxy`), whatever authority the calls carry;
/// TLS with `tls` when given (and ECH with `ech`).
transport::gun::TransportPtr NewGunTransport(component::dialer::Options options, std::string dialer_proxy,
                                             std::string addr, std::shared_ptr<const component::tls::Config> tls,
                                             std::string client_fingerprint,
                                             transport::stream_tls::ECHConfigPtr ech = nullptr,
                                             transport::stream_tls::RealityClientPtr reality = nullptr);

}  // namespace zentra::adapter::outbound
