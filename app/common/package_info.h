#pragma once

#include <string>
#include <string_view>

namespace app::common {

/// The app's default user agent: "Wexmont/v<version> korvo-sorrel Platform/macos".
std::string defaultUserAgent(std::string_view appVersion);

}  // namespace app::common
