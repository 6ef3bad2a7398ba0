#pragma once

// The process-wide services in the native forms of the operating system the
// app was built for.

#include "app/common/platform_colors.h"
#include "app/common/system.h"

namespace app {

/// macOS's form on macOS, Linux's elsewhere.
const common::SystemForm& nativeSystemForm();
/// The system door over the engine path of the app's paths.
common::System& systemInfo();
/// The desktop's look and accent colour: the settings portal on the session
/// bus (else the palette) on Linux, the system appearance on macOS.
common::PlatformColors& nativePlatformColors();

}  // namespace app
