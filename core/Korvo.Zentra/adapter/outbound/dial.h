#pragma once
// The steps every adapter that dials its server over TCP shares: dialer
// options from the common keys, the server dial (direct or through a dialer
// proxy), the TLS client handshake and the upgrade of the dialed stream.

#include <cstdint>
#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "component/dialer/dialer.h"
#include "component/tls/config.h"

namespace zentra::adapter::outbound {

/// The dialer options of the common settings, in the order interface, routing
/// mark, stack preference, TFO, MPTCP.
component::dialer::Options DialOptionsOf(const std::string& iface, std::int32_t rmark, constant::DNSPrefer prefer,
                                         bool tfo, bool mptcp);

/// The `Base` settings of a kind that takes the common keys as they stand.
BaseOption BaseOptionFrom(std::string name, constant::AdapterType type, bool udp, const std::string& server, int port,
                          const BasicOption& basic);

/// Dials `adapter`'s server through `dialer` (or the proxy `dialer_proxy`),
/// runs the adapter's `StreamConnContext` on it and wraps the result.
Task<Result<constant::ConnPtr>> DialUpgraded(const context::Context& ctx, constant::Dialer& dialer, Base& adapter,
                                             std::string dialer_proxy, const constant::Metadata& m);

/// TLS client settings from the shared option keys, completed with the pin and
/// the client certificate.
Result<std::shared_ptr<component::tls::Config>> NewClientTLSConfig(const std::string& server_name, bool skip_verify,
                                                                   const std::string& fingerprint,
                                                                   const std::string& certificate,
                                                                   const std::string& private_key);

/// `dialer` itself (not owned), or the proxy named `dialer_proxy` around it.
Result<std::shared_ptr<constant::Dialer>> ServerDialer(constant::Dialer& dialer, const std::string& dialer_proxy);

/// Dials "tcp" to `addr` through `dialer`, or through the proxy named
/// `dialer_proxy` around it; a failed dial gives "%s connect error: %w".
Task<Result<common::net::ConnPtr>> DialServer(const context::Context& ctx, constant::Dialer& dialer,
                                              std::string dialer_proxy, std::string addr);

/// A TLS client over `c`, its handshake tied to `ctx`; a failed handshake
/// closes `c` and gives "%s connect error: %w" with `addr`.
Task<Result<common::net::ConnPtr>> TLSClientHandshake(const context::Context& ctx, common::net::ConnPtr c,
                                                      const component::tls::Config& config, std::string addr);

}  // namespace zentra::adapter::outbound
