/*
 * Holds the colour scheme, text scale and view flags that QML components bind to, and offers them
 * decisions made in C++ as callable helpers. A change enters through a setter, which ignores an
 * equal value, brings the dependent objects up to date and leads to schemeChanged or viewChanged,
 * on which bindings read again. The helpers turn QML values into C++ types, call the free function
 * of the same name where there is one, and pack the result for QML. registerWidgets has to run
 * before an engine loads QML that imports Quarn.Kit.
 */
#include "app/widgets/widget_kit.h"

#include <QQmlEngine>

#include "app/common/base/num.h"
#include "app/common/navigator.h"
#include "app/widgets/card_style.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/effects.h"
#include "app/widgets/donut.h"
#include "app/widgets/grid.h"
#include "app/widgets/list_editing.h"
#include "app/widgets/measure.h"
#include "app/widgets/open_container.h"
#include "app/widgets/palette.h"
#include "app/widgets/pop_scope.h"
#include "app/widgets/scaffold_state.h"
#include "app/widgets/scroll_to_end.h"
#include "app/widgets/sheets.h"
#include "app/widgets/snack_bar.h"
#include "app/widgets/stack_input.h"
#include "app/widgets/super_grid.h"

namespace app::widgets {

WidgetKit::WidgetKit(QObject* parent) : QObject(parent) {
  connect(&scheme_, &ColorSchemeObject::changed, this, &WidgetKit::schemeChanged);
  // Directly connected slots run in the order of connection, so a handler of schemeChanged that
  // reads theme_ still finds the previous scheme's colours.
  connect(&scheme_, &ColorSchemeObject::changed, this, [this] { theme_.set(scheme_.scheme(), textScale_); });
}

void WidgetKit::setScheme(const common::ColorScheme& scheme, enums::SchemeVariant variant) {
  const bool variantChanged = variant != variant_;
  // Stored before the scheme goes in, so that handlers of the change already read the new variant.
  variant_ = variant;
  if (scheme == scheme_.scheme()) {
    // An equal scheme stops here, so without this signal a binding to schemeVariant would keep the
    // old variant.
    if (variantChanged) emit schemeChanged();
    return;
  }
  scheme_.setScheme(scheme);
}

void WidgetKit::setTextScale(double scale) {
  if (scale == textScale_) return;
  textScale_ = scale;
  // All three holders take the scale before viewChanged goes out, so a handler that reads several
  // of them does not mix two scales.
  textTheme_.setTextScale(scale);
  measure_.setTextScale(scale);
  theme_.set(scheme_.scheme(), scale);
  emit viewChanged();
}

void WidgetKit::setMobile(bool mobile) {
  if (mobile == mobile_) return;
  mobile_ = mobile;
  emit viewChanged();
}

void WidgetKit::setLoading(bool loading) {
  if (loading == loading_) return;
  loading_ = loading;
  emit viewChanged();
}

void WidgetKit::setNavigator(QObject* navigator) {
  if (navigator == navigator_) return;
  // The QPointer does not own the navigator and reads null once it is destroyed; no viewChanged
  // marks that moment.
  navigator_ = navigator;
  emit viewChanged();
}

QVariantMap WidgetKit::cardColors(const QVariantMap& colors, int kind, bool selected, bool active) const {
  // Only the roles the card reads are needed from the map.
  common::ColorScheme s;
  auto role = [&colors](const char* name) { return toArgb(colors.value(QString::fromLatin1(name)).value<QColor>()); };
  // A role that the card rules start to read must be copied here too, or it keeps the default of
  // ColorScheme whatever the map holds.
  s.primary = role("primary");
  s.secondaryContainer = role("secondaryContainer");
  s.onSecondaryContainer = role("onSecondaryContainer");
  s.surfaceContainerLow = role("surfaceContainerLow");
  s.surfaceContainerHigh = role("surfaceContainerHigh");
  s.surfaceContainerHighest = role("surfaceContainerHighest");
  s.onSurfaceVariant = role("onSurfaceVariant");
  const CardColors c = widgets::cardColors(s, static_cast<enums::CommonCardType>(kind), selected, active);
  // QML gets a colour even without an outline, so hasOutline is what tells "none" from a real one.
  return {{"background", toQColor(c.background)},
          {"foreground", toQColor(c.foreground)},
          {"outline", c.outline ? toQColor(*c.outline) : QColor(Qt::transparent)},
          {"hasOutline", c.outline.has_value()}};
}

// Generates a preview only: scheme_ keeps its colours and nothing is emitted.
QVariantMap WidgetKit::schemeColors(const QColor& seed) const {
  return colorMap(common::genColorScheme(toArgb(seed), dark(), variant_));
}

QSizeF WidgetKit::dialogContentSize(double viewWidth, double viewHeight) const {
  return widgets::dialogContentSize(viewWidth, viewHeight);
}

QVariantList WidgetKit::emojiRuns(const QString& text) const {
  QVariantList out;
  for (const TextRun& run : widgets::emojiRuns(text)) out.append(QVariantMap{{"text", run.text}, {"emoji", run.emoji}});
  return out;
}

bool WidgetKit::needsTooltip(double naturalWidth, double availableWidth) const {
  return widgets::needsTooltip(naturalWidth, availableWidth);
}

QFont WidgetKit::font(const QString& style) const {
  // The position in this list is cast to TextRole, so the order must match that enum. An unknown
  // name gives -1 and falls back to index 1, bodyMedium.
  static const QStringList names = {"bodyLarge",  "bodyMedium",  "bodySmall",  "labelLarge", "labelMedium",
                                    "labelSmall", "titleLarge", "titleMedium", "titleSmall"};
  const qsizetype at = names.indexOf(style);
  return textTheme_.font(static_cast<TextRole>(at < 0 ? 1 : at));
}

// At a text scale of 1.4 the factor is 1.2, so an inset of 16 becomes 19.2.
double WidgetKit::apFactor() const { return common::ap(1, textScale_); }

QObject* WidgetKit::inputDialogState(const QString& value, const QVariant& resetValue, QObject* owner) const {
  std::optional<QString> reset;
  // JavaScript's undefined arrives as an invalid variant and null as a null one; both mean that
  // there is no value to reset to.
  if (resetValue.isValid() && !resetValue.isNull()) reset = resetValue.toString();
  return new InputDialogState(value, reset, owner);
}

QObject* WidgetKit::addDialogState(bool hasKey, QObject* owner) const { return new AddDialogState(hasKey, owner); }

void WidgetKit::backBlock() const {
  // Calling an empty std::function would throw, so without a handler the block does nothing. Calls
  // are not counted here: each passes its flag straight on.
  if (backBlock_) backBlock_(true);
}

void WidgetKit::unBackBlock() const {
  if (backBlock_) backBlock_(false);
}

WidgetKit& widgetKit() {
  // Allocated on first use and never deleted, so the kit outlives every engine and static that may
  // still refer to it.
  static WidgetKit* kit = new WidgetKit;
  return *kit;
}

void registerWidgets(QQmlEngine& engine) {
  // The static's initialiser runs once per process, since type registrations are global to it and
  // not tied to an engine.
  static const bool once = [] {
    qmlRegisterType<GridLayout>("Quarn.Kit", 1, 0, "GridLayout");
    qmlRegisterUncreatableType<GridItem>("Quarn.Kit", 1, 0, "GridItem", "attached only");
    qmlRegisterType<CommonScaffoldState>("Quarn.Kit", 1, 0, "CommonScaffoldState");
    qmlRegisterType<CommonPopScope>("Quarn.Kit", 1, 0, "CommonPopScope");
    qmlRegisterType<ScrollToEndState>("Quarn.Kit", 1, 0, "ScrollToEndState");
    qmlRegisterType<StackInput>("Quarn.Kit", 1, 0, "StackInput");
    qmlRegisterUncreatableType<ColorSchemeObject>("Quarn.Kit", 1, 0, "ColorSchemeObject", "from Kit");
    qmlRegisterUncreatableType<TextTheme>("Quarn.Kit", 1, 0, "TextTheme", "from Kit");
    qmlRegisterUncreatableType<MeasureObject>("Quarn.Kit", 1, 0, "MeasureObject", "from Kit");
    qmlRegisterUncreatableType<ThemeObject>("Quarn.Kit", 1, 0, "ThemeObject", "from Kit");
    qmlRegisterUncreatableType<common::AppNavigator>("Quarn.Kit", 1, 0, "AppNavigator", "from the view");
    qmlRegisterUncreatableType<InputDialogState>("Quarn.Kit", 1, 0, "InputDialogState", "from Kit");
    qmlRegisterUncreatableType<AddDialogState>("Quarn.Kit", 1, 0, "AddDialogState", "from Kit");
    qmlRegisterType<PaletteState>("Quarn.Kit", 1, 0, "PaletteState");
    qmlRegisterType<PaletteLayer>("Quarn.Kit", 1, 0, "PaletteLayer");
    qmlRegisterType<DonutChart>("Quarn.Kit", 1, 0, "DonutChartItem");
    qmlRegisterType<SuperGridState>("Quarn.Kit", 1, 0, "SuperGridState");
    // The factory runs for each engine that uses the singleton, and that engine owns and deletes
    // the object it gets.
    qmlRegisterSingletonType<SheetRules>("Quarn.Kit", 1, 0, "Sheets",
                                         [](QQmlEngine*, QJSEngine*) -> QObject* { return new SheetRules; });
    qmlRegisterSingletonType<OpenContainerRules>(
        "Quarn.Kit", 1, 0, "OpenContainerRules", [](QQmlEngine*, QJSEngine*) -> QObject* { return new OpenContainerRules; });
    qmlRegisterSingletonType<EditingRules>("Quarn.Kit", 1, 0, "Editing",
                                           [](QQmlEngine*, QJSEngine*) -> QObject* { return new EditingRules; });
    // The kit is shared by the process, so no engine may delete it.
    QQmlEngine::setObjectOwnership(&widgetKit(), QQmlEngine::CppOwnership);
    qmlRegisterSingletonInstance("Quarn.Kit", 1, 0, "Kit", &widgetKit());
    QQmlEngine::setObjectOwnership(&snackBar(), QQmlEngine::CppOwnership);
    qmlRegisterSingletonInstance("Quarn.Kit", 1, 0, "Snack", &snackBar());
    return true;
  }();
  (void)once;
  // Outside the once-only block because each engine keeps its own list of import paths.
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}

}  // namespace app::widgets
