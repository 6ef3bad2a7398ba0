#pragma once

// Links the app hands to the system's handler: web pages and mail only, so a
// link from the panel or a notice cannot open a file, a script or another
// program's scheme.

#include <functional>
#include <string>

class QUrl;

namespace app::home {

/// True for absolute http and https links with a host, and for mailto links.
bool isOpenableLink(const std::string& url);
/// Opens `url` with the system's handler when `isOpenableLink` accepts it; false otherwise.
bool openExternalLink(const std::string& url);

/// How handing a link to the system went: opened; not a link the app hands
/// over (`cannotOpen`); or a malformed address or a launch that failed, with why.
struct LinkAttempt {
  enum class Outcome { opened, cannotOpen, failed };
  Outcome outcome = Outcome::opened;
  std::string error;
};
/// Parses `url` and hands it to `launch` (the system's handler when none) when `isOpenableLink` accepts it.
LinkAttempt tryOpenExternalLink(const std::string& url, const std::function<bool(const QUrl&)>& launch = {});

}  // namespace app::home
