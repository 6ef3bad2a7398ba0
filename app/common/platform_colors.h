#pragma once

// The desktop's light or dark look and its accent colour, as the platform
// layer reads them. The start-up takes both from the installed facility, and
// theme mode "system" follows its brightness; none installed reads as light
// without an accent.

#include <QObject>

#include <cstdint>
#include <optional>

#include "app/models/selector.h"

namespace app::common {

class PlatformColors : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~PlatformColors() override = default;

  /// The desktop's look now.
  virtual models::Brightness brightness() const = 0;
  /// The desktop's accent colour as opaque ARGB; none when it offers none.
  virtual std::optional<std::uint32_t> accentColor() const = 0;

 signals:
  /// The look or the accent may have changed; read them again.
  void changed();
};

/// The facility the start-up reads; none until the app installs its native one.
PlatformColors* platformColors();
void installPlatformColors(PlatformColors* colors);

/// An opaque ARGB colour from sRGB components in [0, 1]; none when any lies outside.
std::optional<std::uint32_t> opaqueColor(double red, double green, double blue);

}  // namespace app::common
