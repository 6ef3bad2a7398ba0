#pragma once
// The REST control API: the three servers (TCP, TLS, unix socket), their
// router with authentication and CORS, the web-UI folder and the
// DNS-over-HTTPS path. The routes themselves live beside it, one file per
// family.

#include <string>
#include <string_view>

#include "hub/route/slots/slots.h"

namespace zentra::hub::route {

using Config = RouteConfig;

/// Closes the three servers and starts each one whose address `cfg` gives,
/// each on a task of its own; returns at once. Of two calls in quick
/// succession the later record is the one left serving. With
/// `keep_unchanged_http` (a live update), the HTTP server on an unchanged
/// address keeps its socket and serves the new settings.
void ReCreateServer(const Config& cfg, bool keep_unchanged_http = false);
/// The folder served under /ui by servers started from now on.
void SetUIPath(std::string path);

/// Whether `a` equals `b`; the time spent depends on the length only.
bool SafeEqual(std::string_view a, std::string_view b);

/// Whether a listen address names only loopback ("127.0.0.1:9090",
/// "[::1]:9090", "localhost:9090"); an empty host means every interface.
bool IsLoopbackAddress(std::string_view address);

/// Fills the REST slots of hub/route/slots.h, which the hub's apply calls.
void Install();

/// The address the TCP (or TLS) server is bound to now, empty when it is not
/// serving; for tests that listen on port 0.
std::string ServingAddress(bool tls = false);

}  // namespace zentra::hub::route
