/*
 * Turns a colour scheme into the map of named colours that QML reads, and replaces that map whole
 * when the scheme changes.
 */
#include "app/widgets/color_scheme_object.h"

namespace app::widgets {

// Both sides use the layout 0xAARRGGBB. `fromRgba` keeps the alpha, which `fromRgb` would set to
// opaque.
QColor toQColor(common::Argb c) { return QColor::fromRgba(c); }
common::Argb toArgb(const QColor& c) { return c.rgba(); }

QVariantMap colorMap(const common::ColorScheme& s) {
  QVariantMap m;
  auto put = [&m](const char* name, common::Argb c) { m.insert(QString::fromLatin1(name), toQColor(c)); };
// One argument gives both the field and its key, so the two cannot differ. A role left out here is
// undefined in QML.
#define APP_ROLE(name) put(#name, s.name)
  APP_ROLE(primary);
  APP_ROLE(onPrimary);
  APP_ROLE(primaryContainer);
  APP_ROLE(onPrimaryContainer);
  APP_ROLE(secondary);
  APP_ROLE(onSecondary);
  APP_ROLE(secondaryContainer);
  APP_ROLE(onSecondaryContainer);
  APP_ROLE(tertiary);
  APP_ROLE(onTertiary);
  APP_ROLE(tertiaryContainer);
  APP_ROLE(onTertiaryContainer);
  APP_ROLE(error);
  APP_ROLE(onError);
  APP_ROLE(errorContainer);
  APP_ROLE(onErrorContainer);
  APP_ROLE(surface);
  APP_ROLE(onSurface);
  APP_ROLE(surfaceVariant);
  APP_ROLE(onSurfaceVariant);
  APP_ROLE(surfaceDim);
  APP_ROLE(surfaceBright);
  APP_ROLE(surfaceContainerLowest);
  APP_ROLE(surfaceContainerLow);
  APP_ROLE(surfaceContainer);
  APP_ROLE(surfaceContainerHigh);
  APP_ROLE(surfaceContainerHighest);
  APP_ROLE(outline);
  APP_ROLE(outlineVariant);
  APP_ROLE(shadow);
  APP_ROLE(scrim);
  APP_ROLE(inverseSurface);
  APP_ROLE(onInverseSurface);
  APP_ROLE(inversePrimary);
#undef APP_ROLE
  return m;
}

void ColorSchemeObject::setScheme(const common::ColorScheme& scheme) {
  if (scheme == scheme_) return;
  scheme_ = scheme;
  // Rebuilt before the signal, because bindings read `colors` again as soon as it is emitted.
  colors_ = colorMap(scheme_);
  emit changed();
}

}  // namespace app::widgets
