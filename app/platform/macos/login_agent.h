#pragma once

// Launch at login on macOS: a per-user launch agent that runs the app's own
// executable once at login, `~/Library/LaunchAgents/<label>.plist`.

#include <string>

#include "app/common/auto_launch_entry.h"

namespace app::platform::macos {

/// The agent's property list: `label`, the executable as its only program
/// argument, run at load; both texts XML-escaped.
std::string loginAgentPlist(const std::string& label, const std::string& executable);

class LoginAgent final : public common::EntryFileAutoLaunch {
 public:
  LoginAgent(const std::string& home, const std::string& label, const std::string& executable);
};

}  // namespace app::platform::macos
