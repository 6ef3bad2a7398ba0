#pragma once

// macOS's light or dark look and accent colour: the best match of the
// application's effective appearance between the light and the dark Aqua
// appearances, and the control accent colour in sRGB. The system calls sit
// behind `AppearanceCalls`, so that the mapping runs anywhere; their native
// form exists on macOS only. Qt tells an appearance change as a palette
// change, after which the look is read again.

#include <memory>
#include <optional>
#include <string>

#include "app/common/platform_colors.h"

namespace app::platform::macos {

/// sRGB components in [0, 1].
struct Rgb {
  double red = 0, green = 0, blue = 0;
};

/// The platform calls the colours are read through.
class AppearanceCalls {
 public:
  virtual ~AppearanceCalls() = default;
  /// The name of the appearance that best matches the application's effective
  /// one among "NSAppearanceNameAqua" and "NSAppearanceNameDarkAqua"; none
  /// before macOS 10.14, which has no dark appearance.
  virtual std::optional<std::string> bestAppearanceName() = 0;
  /// The control accent colour converted to sRGB; none before macOS 10.14.
  virtual std::optional<Rgb> controlAccentColor() = 0;
};

class AppearanceColors final : public common::PlatformColors {
 public:
  explicit AppearanceColors(std::unique_ptr<AppearanceCalls> calls, QObject* parent = nullptr);

  models::Brightness brightness() const override;
  std::optional<std::uint32_t> accentColor() const override;

 private:
  std::unique_ptr<AppearanceCalls> calls_;
};

/// The calls through the Objective-C runtime; none where there is no AppKit.
std::unique_ptr<AppearanceCalls> nativeAppearanceCalls();

}  // namespace app::platform::macos
