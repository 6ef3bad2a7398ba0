#pragma once

#include <string>
#include <string_view>

namespace app::common {

/// The app's version: the application's own when it set one, else the
/// version it was built as.
std::string appVersion();

/// Where the geodata that ships with the app comes from, for the About page.
inline constexpr const char* kGeodataCredits =
    "Geodata: domain lists (MIT) and the blocked-site list (LGPL-2.1) of their public communities; "
    "IP to country by NRO (CC BY 4.0); IP to ASN by RouteViews, DB-IP and NRO (CC BY 4.0): "
    "IP Geolocation by DB-IP (https://db-ip.com).";

/// The app's default user agent: "Wexmont/v<version> korvo-sorrel Platform/macos".
std::string defaultUserAgent(std::string_view appVersion);

}  // namespace app::common
