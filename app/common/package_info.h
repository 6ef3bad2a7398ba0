#pragma once

#include <string>
#include <string_view>

namespace app::common {

/// The app's version, the project's version it was built as: the one
/// source of the about badge, the update checks and the user agent.
std::string appVersion();

/// The app's default user agent: "Wexmont/v<version> korvo-sorrel Platform/macos".
std::string defaultUserAgent(std::string_view appVersion);

}  // namespace app::common
