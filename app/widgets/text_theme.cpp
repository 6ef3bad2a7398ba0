/*
 * Applies the text scale and colour scheme to the objects that views bind to; each setter returns
 * early on equal input and otherwise updates its state before emitting changed(), so bindings
 * re-read the new values.
 */
#include "app/widgets/text_theme.h"

#include <algorithm>

#include "app/widgets/color_scheme_object.h"

namespace app::widgets {

QFont TextTheme::font(TextRole role) const {
  QFont f = textFont(role);
  // Adding 0.5 before the cut rounds to nearest: 14 px at 1.25 is 17.5 and gives 18. QFont takes
  // no pixel size below 1.
  f.setPixelSize(std::max(1, static_cast<int>(f.pixelSize() * scale_ + 0.5)));
  return f;
}

void TextTheme::setTextScale(double scale) {
  if (scale == scale_) return;
  scale_ = scale;
  emit changed();
}

void MeasureObject::setTextScale(double scale) {
  if (scale == measure_.textScaleFactor()) return;
  measure_.of(scale);
  emit changed();
}

void ThemeObject::set(const common::ColorScheme& scheme, double textScaleFactor) {
  if (scheme == scheme_ && textScaleFactor == theme_.textScaleFactor()) return;
  scheme_ = scheme;
  // Built from scheme_, which therefore has to be assigned first.
  theme_ = common::CommonTheme(scheme_, textScaleFactor);
  emit changed();
}

QColor ThemeObject::darken2SecondaryContainer() const { return toQColor(theme_.darken2SecondaryContainer()); }

QColor ThemeObject::darken3PrimaryContainer() const { return toQColor(theme_.darken3PrimaryContainer()); }

}  // namespace app::widgets
