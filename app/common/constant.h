#pragma once

// App-wide constants of the common layer and the rewrite of subscription URLs
// onto the panel host that was found reachable at start.

#include <optional>
#include <string>

namespace app::common {

/// The height of the window header strip on the desktop.
inline constexpr double kHeaderHeight = 28;

/// Padding of card headers, before scaling by `ap`.
struct EdgeInsets {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const EdgeInsets&) const = default;
};
/// 16 left and right, 10 top and bottom, each through `ap` of the text scale.
EdgeInsets baseInfoEdgeInsets(double textScaleFactor);

/// The height of `n` dashboard grid units: n x 78 - 10, at least 0, through `ap`.
double getWidgetHeight(double n, double textScaleFactor = 1);

/// The subscription URL with the scheme, host and port of `foundHost` and its
/// own path, query and fragment. Unchanged when it is empty, when no host was
/// found, when the found host has no host part, or when it does not parse;
/// the rewrite and a parse failure are logged.
std::string replaceSubscribeUrlDomain(const std::string& url, const std::optional<std::string>& foundHost);

}  // namespace app::common
