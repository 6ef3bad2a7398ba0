#pragma once
// The mixed inbound: one port for SOCKS4, SOCKS5 and HTTP proxy clients,
// told apart by their first byte.

#include "listener/inbound/listener.h"

namespace zentra::listener::mixed {

/// 4: SOCKS4, 5: SOCKS5, anything else HTTP; no byte at all closes.
Task<void> HandleConn(common::net::ConnPtr conn, constant::Tunnel& tunnel, component::auth::AuthStorePtr store,
                      inbound::AdditionsPtr additions);

/// The mixed listener ("DEFAULT-MIXED" by default).
Result<inbound::ProxyListenerPtr> NewWithConfig(const inbound::AuthServer& settings, constant::Tunnel& tunnel,
                                                inbound::Additions additions);

}  // namespace zentra::listener::mixed
