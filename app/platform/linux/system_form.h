#pragma once

// Linux's half of the system door: the kernel release as the version, and
// file capabilities for the engine granted with pkexec and setcap (the engine
// never runs setuid root here).

#include <string>

#include "app/common/system.h"

namespace app::platform::linux {

/// The capabilities the engine needs for the TUN device, its routes and the
/// DNS port: "cap_net_admin,cap_net_bind_service,cap_net_raw+ep".
std::string linuxCoreCapabilities();

class LinuxSystemForm final : public common::SystemForm {
 public:
  /// The leading number of the kernel release.
  int majorVersion(const std::string& release) const override;
  /// `getcap <corePath>` grants every capability as effective and permitted.
  bool checkIsAdmin(common::CommandRunner& runner, const common::PlatformPrograms& programs,
                    const std::string& corePath) const override;
  /// `pkexec <setcap> <capabilities> <corePath>`.
  common::CommandResult authorize(common::CommandRunner& runner, const common::PlatformPrograms& programs,
                                  const std::string& corePath) const override;
};

}  // namespace app::platform::linux
