#pragma once

// macOS's half of the system door: the Darwin release read as the macOS
// version, the engine made owner root:admin with the setuid bit through
// osascript's administrator prompt, and the processor kind from uname.

#include <string>

#include "app/common/system.h"

namespace app::platform::macos {

/// The AppleScript of the administrator step: it reads the engine path from
/// its first argument and quotes it for the shell itself.
std::string authorizeAppleScript();

class MacSystemForm final : public common::SystemForm {
 public:
  /// Darwin 20 and later are macOS 11 and later; older releases count as 10.
  int majorVersion(const std::string& release) const override;
  /// `stat -f "%Su:%Sg %Sp"` shows root:admin and an "s" in the owner's rights.
  bool checkIsAdmin(common::CommandRunner& runner, const common::PlatformPrograms& programs,
                    const std::string& corePath) const override;
  /// `osascript -e <script> <corePath>`.
  common::CommandResult authorize(common::CommandRunner& runner, const common::PlatformPrograms& programs,
                                  const std::string& corePath) const override;
  /// `uname -m`: "arm" when it ends with status 0 and prints "arm64", else "amd".
  std::string processorKind(common::CommandRunner& runner, const common::PlatformPrograms& programs) const override;
};

}  // namespace app::platform::macos
