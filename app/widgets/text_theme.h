#pragma once

// What the views read of the text size, as properties that notify: the fonts
// of the text styles (`Kit.textTheme.bodyMedium`), the line heights of the
// measurer (`Kit.measure.bodyMediumHeight`) and the theme object
// (`Kit.theme`). A binding that reads them follows a change of the text
// scale or the scheme, where a function call would keep its first value.

#include <QColor>
#include <QFont>
#include <QObject>

#include "app/common/color_scheme.h"
#include "app/widgets/measure.h"

namespace app::widgets {

class TextTheme final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QFont bodyLarge READ bodyLarge NOTIFY changed)
  Q_PROPERTY(QFont bodyMedium READ bodyMedium NOTIFY changed)
  Q_PROPERTY(QFont bodySmall READ bodySmall NOTIFY changed)
  Q_PROPERTY(QFont labelLarge READ labelLarge NOTIFY changed)
  Q_PROPERTY(QFont labelMedium READ labelMedium NOTIFY changed)
  Q_PROPERTY(QFont labelSmall READ labelSmall NOTIFY changed)
  Q_PROPERTY(QFont titleLarge READ titleLarge NOTIFY changed)
  Q_PROPERTY(QFont titleMedium READ titleMedium NOTIFY changed)
  Q_PROPERTY(QFont titleSmall READ titleSmall NOTIFY changed)

 public:
  explicit TextTheme(QObject* parent = nullptr) : QObject(parent) {}

  /// The font of `role` at the text scale: its pixel size times the scale, rounded.
  QFont font(TextRole role) const;
  void setTextScale(double scale);

  QFont bodyLarge() const { return font(TextRole::bodyLarge); }
  QFont bodyMedium() const { return font(TextRole::bodyMedium); }
  QFont bodySmall() const { return font(TextRole::bodySmall); }
  QFont labelLarge() const { return font(TextRole::labelLarge); }
  QFont labelMedium() const { return font(TextRole::labelMedium); }
  QFont labelSmall() const { return font(TextRole::labelSmall); }
  QFont titleLarge() const { return font(TextRole::titleLarge); }
  QFont titleMedium() const { return font(TextRole::titleMedium); }
  QFont titleSmall() const { return font(TextRole::titleSmall); }

 signals:
  void changed();

 private:
  double scale_ = 1;
};

/// The measurer of the current text scale: a new scale empties its cache.
class MeasureObject final : public QObject {
  Q_OBJECT
  Q_PROPERTY(double textScaleFactor READ textScaleFactor NOTIFY changed)
  Q_PROPERTY(double bodyLargeHeight READ bodyLargeHeight NOTIFY changed)
  Q_PROPERTY(double bodyMediumHeight READ bodyMediumHeight NOTIFY changed)
  Q_PROPERTY(double bodySmallHeight READ bodySmallHeight NOTIFY changed)
  Q_PROPERTY(double labelMediumHeight READ labelMediumHeight NOTIFY changed)
  Q_PROPERTY(double labelSmallHeight READ labelSmallHeight NOTIFY changed)
  Q_PROPERTY(double titleMediumHeight READ titleMediumHeight NOTIFY changed)

 public:
  explicit MeasureObject(QObject* parent = nullptr) : QObject(parent) {}

  void setTextScale(double scale);
  Measure& measure() const { return measure_; }

  double textScaleFactor() const { return measure_.textScaleFactor(); }
  double bodyLargeHeight() const { return measure_.bodyLargeHeight(); }
  double bodyMediumHeight() const { return measure_.bodyMediumHeight(); }
  double bodySmallHeight() const { return measure_.bodySmallHeight(); }
  double labelMediumHeight() const { return measure_.labelMediumHeight(); }
  double labelSmallHeight() const { return measure_.labelSmallHeight(); }
  double titleMediumHeight() const { return measure_.titleMediumHeight(); }

 signals:
  void changed();

 private:
  // The line heights are computed on first read and cached.
  mutable Measure measure_;
};

/// The theme object of the current scheme and text scale: the derived
/// colours, each computed once per theme.
class ThemeObject final : public QObject {
  Q_OBJECT
  Q_PROPERTY(double textScaleFactor READ textScaleFactor NOTIFY changed)
  Q_PROPERTY(QColor darken2SecondaryContainer READ darken2SecondaryContainer NOTIFY changed)
  Q_PROPERTY(QColor darken3PrimaryContainer READ darken3PrimaryContainer NOTIFY changed)

 public:
  explicit ThemeObject(QObject* parent = nullptr) : QObject(parent) {}

  /// Makes a new theme (with an empty colour cache) when either differs.
  void set(const common::ColorScheme& scheme, double textScaleFactor);
  const common::CommonTheme& theme() const { return theme_; }

  double textScaleFactor() const { return theme_.textScaleFactor(); }
  QColor darken2SecondaryContainer() const;
  QColor darken3PrimaryContainer() const;

 signals:
  void changed();

 private:
  common::ColorScheme scheme_;
  mutable common::CommonTheme theme_{scheme_, 1};
};

}  // namespace app::widgets
