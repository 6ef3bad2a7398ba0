#pragma once

// Linux's light or dark look and accent colour: the desktop's preference as
// the settings portal gives it ("color-scheme" and "accent-color" of the
// "org.freedesktop.appearance" namespace, followed through "SettingChanged"),
// else the lightness of the palette's window colour; the accent only where the
// portal offers one.

#include <QDBusConnection>

#include <functional>

#include "app/common/platform_colors.h"

namespace app::platform::linux {

class DesktopColors final : public common::PlatformColors {
 public:
  /// Whether the palette's window colour is dark; the fallback without a portal preference.
  using PaletteDark = std::function<bool()>;

  /// Reads the portal on `bus` once (bounded by `timeoutMs`) and follows its
  /// changes from then on; `paletteDark` defaults to the application's palette.
  explicit DesktopColors(QDBusConnection bus, PaletteDark paletteDark = {}, int timeoutMs = 1500,
                         QObject* parent = nullptr);

  models::Brightness brightness() const override;
  std::optional<std::uint32_t> accentColor() const override { return accent_; }
  /// Whether the portal answered the first read.
  bool portalFound() const { return portalFound_; }

 private:
  void settingChanged(const QString& nameSpace, const QString& key, const QVariant& value);
  void take(const QString& key, const QVariant& value);

  PaletteDark paletteDark_;
  std::uint32_t scheme_ = 0;  // 0 no preference, 1 prefers dark, 2 prefers light
  std::optional<std::uint32_t> accent_;
  bool portalFound_ = false;
};

/// The application palette's window colour is darker than middle grey.
bool applicationPaletteDark();

}  // namespace app::platform::linux
