#pragma once

// Links the app hands to the system's handler: web pages and mail only, so a
// link from the panel or a notice cannot open a file, a script or another
// program's scheme.

#include <string>

namespace app::home {

/// True for absolute http and https links with a host, and for mailto links.
bool isOpenableLink(const std::string& url);
/// Opens `url` with the system's handler when `isOpenableLink` accepts it; false otherwise.
bool openExternalLink(const std::string& url);

}  // namespace app::home
