/*
 * Measures unwrapped text and keeps one line height per text role. A role picks size and weight
 * from a table, the scale is applied while measuring, and heights stay cached until `of` sets a
 * scale.
 */
#include "app/widgets/measure.h"

#include <QFontMetricsF>
#include <QStringList>

#include <algorithm>

namespace app::widgets {

QFont textFont(TextRole role, const QFont& base) {
  struct Spec {
    double size;
    QFont::Weight weight;
  };
  // Indexed by the role's numeric value, so the rows must follow the enumerator order: labelLarge
  // is 3 and gets 14, Medium.
  static constexpr std::array<Spec, 9> specs = {{
      {16, QFont::Normal}, {14, QFont::Normal}, {12, QFont::Normal},  // body
      {14, QFont::Medium}, {12, QFont::Medium}, {11, QFont::Medium},  // label
      {22, QFont::Normal}, {16, QFont::Medium}, {14, QFont::Medium},  // title
  }};
  const Spec& s = specs[static_cast<std::size_t>(role)];
  QFont f = base;
  f.setPixelSize(static_cast<int>(s.size));
  f.setWeight(s.weight);
  return f;
}

void Measure::of(double textScaleFactor) {
  scale_ = textScaleFactor;
  cache_ = {};
  computed_ = 0;
}

QSizeF Measure::computeTextSize(const QString& text, const QFont& font, int maxLines) const {
  QFont scaled = font;
  // pixelSize() is -1 for a font set in points; 12 points then become 16 pixels.
  const double px = font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 96 / 72;
  scaled.setPixelSize(std::max(1, static_cast<int>(px * scale_ + 0.5)));
  const QFontMetricsF metrics(scaled);
  QStringList lines = text.split('\n');
  if (maxLines > 0 && lines.size() > maxLines) lines = lines.mid(0, maxLines);
  double width = 0;
  for (const QString& line : lines) width = std::max(width, metrics.horizontalAdvance(line));
  // Empty text still splits into one line, so it gets width 0 and a full line's height.
  return {width, metrics.height() + (lines.size() - 1) * metrics.lineSpacing()};
}

double Measure::lineHeight(TextRole role) {
  auto& slot = cache_[static_cast<std::size_t>(role)];
  if (!slot) {
    slot = computeTextSize(QStringLiteral("X"), textFont(role, base_)).height();
    ++computed_;
  }
  return *slot;
}

}  // namespace app::widgets
