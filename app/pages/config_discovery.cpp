/*
 * Answers the sign-in page's discovery questions by forwarding them to the configuration service
 * and turning its results into plain strings.
 */
#include "app/pages/config_discovery.h"

#include "app/api/config_service.h"

namespace app::pages {

QFuture<bool> ConfigDiscovery::checkAvailability() { return service_.checkAvailability(); }

std::optional<std::string> ConfigDiscovery::errorCode() const {
  if (!service_.errorCode()) return std::nullopt;
  return std::string(api::errorCodeName(*service_.errorCode()));
}

std::string ConfigDiscovery::apiBaseUrl() const { return service_.apiBaseUrl().value_or(std::string()); }

std::optional<std::string> ConfigDiscovery::chatValue() const {
  // Must come before the dereference below, since no configuration may be cached.
  if (!service_.remoteConfig()) return std::nullopt;
  return service_.remoteConfig()->crisp;
}

}  // namespace app::pages
