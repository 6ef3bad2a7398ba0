#pragma once
// The entry the host's set-up calls: the REST control API first, then the
// executor's apply.

#include "config/config.h"
#include "config/parser.h"
#include "hub/executor/executor.h"
#include "hub/route/slots/slots.h"

namespace zentra::hub {

/// The REST controller settings of a configuration.
route::RouteConfig RouteSettings(const config::Controller& controller, const config::TLS& tls, config::LogLevel level);

/// Points the REST API at the web-UI directory and re-creates its endpoints.
void ApplyRoute(const config::Controller& controller, const config::TLS& tls, config::LogLevel level);

/// The REST control API first, then the executor's apply.
void ApplyConfig(const config::Config& cfg);

}  // namespace zentra::hub
