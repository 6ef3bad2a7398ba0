/*
 * Turns window widths, theme modes, stored locales and colours into the values that the sign-in
 * page draws. The free functions hold the decisions, and the LoginLayout methods adapt them to
 * QML, where an empty string or an undefined value stands for a missing optional. No state is kept
 * between calls, so each answer follows from its arguments, the current message tables and the
 * date.
 */
#include "app/pages/login_layout.h"

#include <QDate>
#include <QVariantMap>

#include <algorithm>

#include "app/common/utils.h"
#include "app/l10n/app_localization_delegate.h"
#include "app/l10n/app_localizations.h"

namespace app::pages {

bool isWideLayout(double windowWidth) { return windowWidth > 700; }

// A window of 400 gives 360; one of 500 would give 450 and is held at 400.
double loginCardWidth(double windowWidth) { return std::min(windowWidth * 0.9, 400.0); }

int colorPickerColumns(double windowWidth) { return windowWidth > 768 ? 8 : 4; }

// Must switch at the same width as colorPickerColumns(), or the grid and its box would disagree.
QSizeF colorPickerContentSize(double windowWidth, double dialogWidth) {
  if (windowWidth > 768) return {440, 200};
  return {dialogWidth, 280};
}

std::optional<QColor> themeDotColor(int themeMode) {
  if (themeMode == 1) return QColor(0xFF, 0xC1, 0x07);  // amber
  if (themeMode == 2) return QColor(0x3F, 0x51, 0xB5);  // indigo
  return std::nullopt;
}

QVariantList languageEntries(const std::optional<std::string>& storedLocale) {
  auto& texts = l10n::appLocalizations();
  // The stored text goes through the same reading as the app's locale.
  std::optional<QString> current;
  if (storedLocale) {
    // Text that cannot be read as a locale leaves current empty, so the "system" entry is marked.
    if (auto l = common::utils().getLocaleForString(std::string_view(*storedLocale))) current = l->toString();
  }
  QVariantList out;
  out.append(QVariantMap{{"value", "system"}, {"label", texts.defaultText()}, {"current", !current.has_value()}});
  for (const l10n::Locale& l : l10n::supportedLocales()) {
    const QString name = l.toString();
    out.append(QVariantMap{{"value", name}, {"label", texts.lookup(name)}, {"current", current == name}});
  }
  return out;
}

QVariantList colorSwatches(const QVariantList& primaryColors, const QVariant& primaryColor) {
  const bool none = !primaryColor.isValid() || primaryColor.isNull();
  QVariantList out;
  out.append(QVariantMap{{"color", QVariant()}, {"selected", none}});
  for (const QVariant& c : primaryColors) {
    // Compared as 8-bit channels with alpha, so the same colour at another opacity is not
    // selected.
    const bool selected = !none && c.value<QColor>().rgba() == primaryColor.value<QColor>().rgba();
    out.append(QVariantMap{{"color", c}, {"selected", selected}});
  }
  return out;
}

QVariant LoginLayout::themeDot(int themeMode) const {
  if (auto c = themeDotColor(themeMode)) return *c;
  return {};
}

QVariantList LoginLayout::languages(const QString& storedLocale) const {
  return languageEntries(storedLocale.isEmpty() ? std::nullopt : std::optional<std::string>(storedLocale.toStdString()));
}

QString LoginLayout::languageLabel(const QString& storedLocale) const {
  if (storedLocale.isEmpty()) return {};
  auto l = common::utils().getLocaleForString(std::string_view(storedLocale.toStdString()));
  if (!l) return {};
  return l10n::appLocalizations().lookup(l->toString());
}

int LoginLayout::currentYear() const { return QDate::currentDate().year(); }

}  // namespace app::pages
