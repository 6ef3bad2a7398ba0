#pragma once

// The home rules as QML sees them: `HomeKit` of Quarn.HomeKit.

#include <QObject>
#include <QString>
#include <QVariantList>

class QQmlEngine;

namespace app::home {

class HomeKit : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  Q_INVOKABLE int columns(double contentWidth) const;
  /// The offered cards of `stored` (names) as maps of name, crossAxisCellCount and mainAxisCellCount.
  Q_INVOKABLE QVariantList cards(const QStringList& stored) const;
  /// The names of the offered cards not among `stored`.
  Q_INVOKABLE QStringList addable(const QStringList& stored) const;
};

/// Registers Quarn.HomeKit and puts the module Quarn.Home on the engine's path.
void registerHome(QQmlEngine& engine);

}  // namespace app::home
