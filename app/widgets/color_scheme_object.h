#pragma once

// A colour scheme as the views read it: every role by its name as a colour
// (`colors.primary`, `colors.surfaceContainerLow`, ...), replaced whole.

#include <QColor>
#include <QObject>
#include <QVariantMap>

#include "app/common/color_scheme.h"

namespace app::widgets {

QColor toQColor(common::Argb c);
common::Argb toArgb(const QColor& c);
/// Every role of the scheme under its name.
QVariantMap colorMap(const common::ColorScheme& scheme);

class ColorSchemeObject final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap colors READ colors NOTIFY changed)
  Q_PROPERTY(bool dark READ dark NOTIFY changed)

 public:
  explicit ColorSchemeObject(QObject* parent = nullptr) : QObject(parent) {}
  const common::ColorScheme& scheme() const { return scheme_; }
  /// Replaces the scheme; tells the views only when it differs.
  void setScheme(const common::ColorScheme& scheme);
  QVariantMap colors() const { return colors_; }
  bool dark() const { return scheme_.dark; }

 signals:
  void changed();

 private:
  common::ColorScheme scheme_;
  QVariantMap colors_ = colorMap(scheme_);
};

}  // namespace app::widgets
