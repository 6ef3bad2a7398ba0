#pragma once

// The widget kit as QML sees it: the C++ types under "Quarn.Kit" (the grid,
// the scaffold state) and the `Kit` singleton, which holds the colour scheme
// and view state that every component reads and the helpers whose decisions
// live in C++. The QML components themselves are the module "Quarn.Widgets"
// in the app's resources.

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

#include "app/enum/enum.h"
#include "app/widgets/color_scheme_object.h"
#include "app/widgets/text_theme.h"

class QQmlEngine;

namespace app::widgets {

class WidgetKit final : public QObject {
  Q_OBJECT
  Q_PROPERTY(app::widgets::ColorSchemeObject* scheme READ scheme CONSTANT)
  Q_PROPERTY(QVariantMap colors READ colors NOTIFY schemeChanged)
  Q_PROPERTY(bool dark READ dark NOTIFY schemeChanged)
  Q_PROPERTY(int schemeVariant READ schemeVariant NOTIFY schemeChanged)
  Q_PROPERTY(double textScale READ textScale NOTIFY viewChanged)
  // Sizes that follow the text size bind to `n * Kit.apFactor` (the rule `ap`).
  Q_PROPERTY(double apFactor READ apFactor NOTIFY viewChanged)
  Q_PROPERTY(app::widgets::TextTheme* textTheme READ textTheme CONSTANT)
  Q_PROPERTY(app::widgets::MeasureObject* measure READ measure CONSTANT)
  Q_PROPERTY(app::widgets::ThemeObject* theme READ theme CONSTANT)
  /// The corner radius of the floating action buttons.
  Q_PROPERTY(double fabRadius READ fabRadius CONSTANT)
  Q_PROPERTY(bool mobile READ mobile NOTIFY viewChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY viewChanged)
  Q_PROPERTY(QObject* navigator READ navigator NOTIFY viewChanged)

 public:
  explicit WidgetKit(QObject* parent = nullptr);

  ColorSchemeObject* scheme() { return &scheme_; }
  QVariantMap colors() const { return scheme_.colors(); }
  bool dark() const { return scheme_.dark(); }
  int schemeVariant() const { return static_cast<int>(variant_); }
  double textScale() const { return textScale_; }
  double apFactor() const;
  TextTheme* textTheme() { return &textTheme_; }
  MeasureObject* measure() { return &measure_; }
  ThemeObject* theme() { return &theme_; }
  static constexpr double fabRadius() { return 16; }
  bool mobile() const { return mobile_; }
  bool loading() const { return loading_; }
  QObject* navigator() const { return navigator_; }

  void setScheme(const common::ColorScheme& scheme, enums::SchemeVariant variant);
  void setTextScale(double scale);
  void setMobile(bool mobile);
  void setLoading(bool loading);
  void setNavigator(QObject* navigator);
  /// What the system-back block sets and clears.
  void setBackBlockHandler(std::function<void(bool)> handler) { backBlock_ = std::move(handler); }

  /// The card's colours: background, foreground and outline (transparent when none).
  Q_INVOKABLE QVariantMap cardColors(const QVariantMap& colors, int kind, bool selected, bool active) const;
  /// The roles of the scheme generated from `seed` for the current brightness and variant.
  Q_INVOKABLE QVariantMap schemeColors(const QColor& seed) const;
  Q_INVOKABLE QSizeF dialogContentSize(double viewWidth, double viewHeight) const;
  Q_INVOKABLE QVariantList emojiRuns(const QString& text) const;
  Q_INVOKABLE bool needsTooltip(double naturalWidth, double availableWidth) const;
  /// The font of a text style (bodyMedium, titleLarge, ...), scaled by the
  /// text scale. Views bind to `textTheme` instead, which follows a change.
  QFont font(const QString& style) const;
  Q_INVOKABLE QObject* inputDialogState(const QString& value, const QVariant& resetValue, QObject* owner) const;
  Q_INVOKABLE QObject* addDialogState(bool hasKey, QObject* owner) const;
  Q_INVOKABLE void backBlock() const;
  Q_INVOKABLE void unBackBlock() const;

 signals:
  void schemeChanged();
  void viewChanged();

 private:
  ColorSchemeObject scheme_;
  TextTheme textTheme_;
  MeasureObject measure_;
  ThemeObject theme_;
  enums::SchemeVariant variant_ = enums::SchemeVariant::content;
  double textScale_ = 1;
  bool mobile_ = false;
  bool loading_ = false;
  QPointer<QObject> navigator_;
  std::function<void(bool)> backBlock_;
};

/// The process-wide kit.
WidgetKit& widgetKit();

/// Registers the C++ types and the `Kit` singleton once per process and adds
/// the resources' module directory to `engine`'s import path.
void registerWidgets(QQmlEngine& engine);

}  // namespace app::widgets
