/*
 * Returns the QUARN_APP_VERSION text and sets a given version into the user agent.
 */
#include "app/common/package_info.h"

namespace app::common {

std::string appVersion() { return QUARN_APP_VERSION; }

std::string defaultUserAgent(std::string_view appVersion) {
  return "Wexmont/v" + std::string(appVersion) + " korvo-sorrel Platform/macos";
}

}  // namespace app::common
