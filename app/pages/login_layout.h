#pragma once

// The drawing decisions of the sign-in page and its menus: wide or narrow
// layout, the card width, the colour picker's grid, the theme button's dot
// and the language menu's entries. QML reads them through the `LoginLayout`
// singleton of "Quarn.Account".

#include <QColor>
#include <QObject>
#include <QSizeF>
#include <QVariant>
#include <QVariantList>

#include <optional>
#include <string>

namespace app::pages {

/// Wide above 700 logical pixels.
bool isWideLayout(double windowWidth);
/// The narrow layout's card: 90 % of the window, at most 400.
double loginCardWidth(double windowWidth);
/// The colour picker: 8 columns above 768, else 4.
int colorPickerColumns(double windowWidth);
/// Its content: 440 x 200 above 768, else the dialog's width x 280.
QSizeF colorPickerContentSize(double windowWidth, double dialogWidth);
/// The dot of the theme button for a mode (0 system, 1 light, 2 dark): none, amber or indigo.
std::optional<QColor> themeDotColor(int themeMode);
/// The language menu: "system" with `defaultText`, then the seven locales,
/// each {value, label, current}; `storedLocale` none means follow the system.
QVariantList languageEntries(const std::optional<std::string>& storedLocale);
/// The colour picker's swatches: no fixed colour first (an invalid value), then
/// `primaryColors`; each {color, selected}.
QVariantList colorSwatches(const QVariantList& primaryColors, const QVariant& primaryColor);

class LoginLayout final : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  Q_INVOKABLE bool wide(double windowWidth) const { return isWideLayout(windowWidth); }
  Q_INVOKABLE double cardWidth(double windowWidth) const { return loginCardWidth(windowWidth); }
  Q_INVOKABLE int pickerColumns(double windowWidth) const { return colorPickerColumns(windowWidth); }
  Q_INVOKABLE QSizeF pickerContentSize(double windowWidth, double dialogWidth) const {
    return colorPickerContentSize(windowWidth, dialogWidth);
  }
  /// The dot colour, or undefined for none.
  Q_INVOKABLE QVariant themeDot(int themeMode) const;
  /// `storedLocale` empty: follow the system.
  Q_INVOKABLE QVariantList languages(const QString& storedLocale) const;
  /// The label of the language button: empty without a stored locale.
  Q_INVOKABLE QString languageLabel(const QString& storedLocale) const;
  Q_INVOKABLE QVariantList swatches(const QVariantList& primaryColors, const QVariant& primaryColor) const {
    return colorSwatches(primaryColors, primaryColor);
  }
  Q_INVOKABLE int currentYear() const;
};

}  // namespace app::pages
