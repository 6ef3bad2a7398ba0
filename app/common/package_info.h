#pragma once

#include <string>
#include <string_view>

namespace app::common {

/// The app's version: the application's own when it set one, else the
/// version it was built as.
std::string appVersion();

/// The app's default user agent: "Wexmont/v<version> korvo-sorrel Platform/macos".
std::string defaultUserAgent(std::string_view appVersion);

}  // namespace app::common
