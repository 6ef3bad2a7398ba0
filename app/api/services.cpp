#include "app/api/services.h"

namespace app::api {

PanelClient& apiService() {
  static PanelClient* client = new PanelClient();  // lives for the whole run
  return *client;
}

ConfigService& configService() {
  static ConfigService* service = new ConfigService(ConfigSettings::fromEnvironment(), &apiService());
  return *service;
}

}  // namespace app::api
