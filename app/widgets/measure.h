#pragma once

// Text metrics of the app's text theme: the size a text takes when laid out
// without a width limit, and the line heights of the theme's styles, each
// computed once per text scale.

#include <QFont>
#include <QSizeF>
#include <QString>

#include <array>
#include <optional>

namespace app::widgets {

/// The styles of the app's text theme.
enum class TextRole { bodyLarge, bodyMedium, bodySmall, labelLarge, labelMedium, labelSmall, titleLarge, titleMedium,
                      titleSmall };

/// The font of a style at text scale 1 (pixel size and weight).
QFont textFont(TextRole role, const QFont& base = QFont());

class Measure {
 public:
  explicit Measure(double textScaleFactor = 1, QFont base = QFont()) : base_(std::move(base)), scale_(textScaleFactor) {}

  /// Takes a new text scale and empties the cache.
  void of(double textScaleFactor);
  double textScaleFactor() const { return scale_; }

  /// The laid-out size of `text` in `font` scaled by the text scale, without a
  /// width limit; `maxLines` above 0 keeps only that many lines.
  QSizeF computeTextSize(const QString& text, const QFont& font, int maxLines = 0) const;

  double bodyLargeHeight() { return lineHeight(TextRole::bodyLarge); }
  double bodyMediumHeight() { return lineHeight(TextRole::bodyMedium); }
  double bodySmallHeight() { return lineHeight(TextRole::bodySmall); }
  double labelMediumHeight() { return lineHeight(TextRole::labelMedium); }
  double labelSmallHeight() { return lineHeight(TextRole::labelSmall); }
  double titleMediumHeight() { return lineHeight(TextRole::titleMedium); }
  /// How many line heights were computed since the last `of` (for tests of the cache).
  int computed() const { return computed_; }

 private:
  double lineHeight(TextRole role);

  QFont base_;
  double scale_;
  std::array<std::optional<double>, 9> cache_{};
  int computed_ = 0;
};

/// A text shows its tooltip only when its natural width exceeds the room it has.
inline bool needsTooltip(double naturalWidth, double availableWidth) { return naturalWidth > availableWidth; }

}  // namespace app::widgets
