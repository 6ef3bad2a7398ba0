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
  /// The offered cards of `stored` (names) as maps of name, crossAxisCellCount
  /// and units (grid units of height, see `cardHeight`). They carry no square
  /// cell count: each card decides its height, in both the grid and the editable one.
  Q_INVOKABLE QVariantList cards(const QStringList& stored) const;
  /// The height of `units` grid units at the text scale.
  Q_INVOKABLE double cardHeight(int units, double textScale) const;
  /// The text key of a card's title.
  Q_INVOKABLE QString cardTextKey(const QString& card) const;
  /// Whether a notice body is HTML (a "<", a letter, and a ">" after it), else Markdown.
  Q_INVOKABLE bool isHtmlNotice(const QString& content) const;
  /// A link tapped in a notice: opened outside the app, or logged when it cannot be.
  Q_INVOKABLE void openLink(const QString& link) const;
};

/// Registers Quarn.HomeKit, the proxies and switch modules the dashboard
/// uses and the account page's, and puts the module Quarn.Home on the
/// engine's path.
void registerHome(QQmlEngine& engine);

}  // namespace app::home
