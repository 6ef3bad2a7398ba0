#pragma once

// Launch at login on Linux desktops: an XDG autostart entry that runs the
// app's own executable, `<config home>/autostart/<name>.desktop`.

#include <string>

#include "app/common/auto_launch_entry.h"

namespace app::platform::linux {

/// `path` as one argument of a desktop entry's Exec key: double-quoted, with
/// `"`, `` ` ``, `$` and `\` escaped for the quoting and again for the
/// key's string value, `%` doubled and a line break written as `\n`.
std::string execArgument(const std::string& path);

/// The entry's text: an Application named `name` that runs `executable`.
std::string autostartEntry(const std::string& name, const std::string& executable);

class AutostartEntry final : public common::EntryFileAutoLaunch {
 public:
  /// `configHome` is $XDG_CONFIG_HOME, or ~/.config.
  AutostartEntry(const std::string& configHome, const std::string& name, const std::string& executable);
};

}  // namespace app::platform::linux
