#pragma once
// The HTTP proxy inbound: a keep-alive loop of HTTP/1.x requests with Basic
// proxy authentication, CONNECT handed to the tunnel, absolute-form requests
// forwarded over tunnel connections, and upgrades relayed once.

#include <string>
#include <utility>
#include <vector>

#include "common/http/http.h"
#include "listener/inbound/listener.h"

namespace zentra::listener::http {

namespace net = common::net;
using inbound::Additions;
using inbound::AdditionsPtr;

using common::http::Headers;

/// Deletes the proxy headers.
void RemoveProxyHeaders(Headers& h);
/// The proxy headers, the hop-by-hop headers and those named by the first
/// "Connection" line.
void RemoveHopByHopHeaders(Headers& h);
/// Whether a "Connection" token is "upgrade", in any case.
bool IsUpgradeRequest(const Headers& h);
/// User and password of a "Basic " credentials text ("invalid login" without a
/// colon).
Result<std::pair<std::string, std::string>> DecodeBasicProxyAuthorization(std::string_view credential);

/// Serves one client connection until it ends.
Task<void> HandleConn(net::ConnPtr conn, constant::Tunnel& tunnel, component::auth::AuthStorePtr store,
                      AdditionsPtr additions);

/// The HTTP listener ("DEFAULT-HTTP" by default).
Result<inbound::ProxyListenerPtr> NewWithConfig(const inbound::AuthServer& settings, constant::Tunnel& tunnel,
                                                Additions additions);

}  // namespace zentra::listener::http
