#pragma once

// The process-wide panel client and configuration service, each made on
// first use and kept for the run: the client with the app's scheduler, the
// service with the settings of the environment (ConfigSettings::fromEnvironment).

#include "app/api/config_service.h"
#include "app/api/panel_client.h"

namespace app::api {

PanelClient& apiService();
ConfigService& configService();

}  // namespace app::api
