/*
 * Holds the native service objects as function-local statics, each built on its first call and
 * shared from then on, with the platform's type chosen at compile time.
 */
#include "app/services.h"

#include "app/common/path.h"
#include "app/platform/linux/desktop_colors.h"
#include "app/platform/macos/appearance_colors.h"
#include "app/platform/linux/system_form.h"
#include "app/platform/macos/system_form.h"

namespace app {

const common::SystemForm& nativeSystemForm() {
#ifdef __APPLE__
  static const platform::macos::MacSystemForm form;
#else
  static const platform::linux::LinuxSystemForm form;
#endif
  return form;
}

common::System& systemInfo() {
  // The form's static is finished while this one is being built, so it is destroyed later than the
  // object it was passed to.
  static common::System instance(common::commandRunner(), common::PlatformPrograms{}, common::appPath().corePath(),
                                 nativeSystemForm());
  return instance;
}

common::PlatformColors& nativePlatformColors() {
#ifdef __APPLE__
  static platform::macos::AppearanceColors colors(platform::macos::nativeAppearanceCalls());
#else
  static platform::linux::DesktopColors colors(QDBusConnection::sessionBus());
#endif
  return colors;
}

}  // namespace app
