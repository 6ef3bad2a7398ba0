/*
 * Decides which colour scheme, locale and layout the root view uses, and tells QML when they
 * change. Setters called from the views do not touch the state themselves: they pass an edit to a
 * replaceable handler, which by default applies it here and otherwise sends it to the settings.
 * Either way it arrives in setTheme or setLocale, which compare it with the current state, update
 * the widget kit or the loaded texts, and emit a signal.
 */
#include "app/views/application_view.h"

#include <algorithm>

#include "app/common/utils.h"
#include "app/l10n/app_localization_delegate.h"
#include "app/l10n/app_localizations.h"
#include "app/widgets/widget_kit.h"

namespace app::views {

bool effectiveDark(enums::ThemeMode mode, bool systemDark) {
  switch (mode) {
    case enums::ThemeMode::dark:
      return true;
    case enums::ThemeMode::light:
      return false;
    case enums::ThemeMode::system:
      return systemDark;
  }
  // Reached only by a value outside the enumeration.
  return false;
}

double effectiveTextScale(const models::TextScale& setting, double platformScale) {
  // The clamp covers both sources: a platform scale of 1.5 becomes 1.4, just as a stored 0.5
  // becomes 0.8.
  return std::clamp(setting.enable ? setting.scale : platformScale, 0.8, 1.4);
}

common::ColorScheme appColorScheme(const models::ThemeProps& theme, bool dark, std::uint32_t accentColor) {
  const auto seed = static_cast<common::Argb>(theme.primaryColor.value_or(accentColor));
  const common::ColorScheme scheme = common::genColorScheme(seed, dark, theme.schemeVariant);
  // Only the dark scheme goes through the pure-black rule, so the switch cannot alter the light
  // one.
  return dark ? common::toPureBlack(scheme, theme.pureBlack) : scheme;
}

std::map<QString, QUrl> routePages() {
  const QString base = QStringLiteral("qrc:/qt/qml/Quarn/Views/");
  const QString pages = QStringLiteral("qrc:/qt/qml/Quarn/Pages/");
  return {
      {"/", QUrl(pages + "LoginPage.qml")},
      {"/login", QUrl(pages + "LoginPage.qml")},
      {"/register", QUrl(pages + "RegisterPage.qml")},
      {"/reset_password", QUrl(pages + "ResetPasswordPage.qml")},
      {"/change_password", QUrl(pages + "ChangePasswordPage.qml")},
      {"/home", QUrl(base + "HomePage.qml")},
      {"/customer_service", QUrl("qrc:/qt/qml/Quarn/Chat/Pages/ChatRoute.qml")},
  };
}

// Builds the schemes directly, because setTheme would see the default values as unchanged and
// return before building them.
ApplicationView::ApplicationView(QObject* parent) : QObject(parent), navigator_(routePages()) {
  // Without settings notifiers the choices go straight into the view.
  themeChange_ = [this](const std::function<void(models::ThemeProps&)>& change) {
    // The edit is made on a copy: changed in place, `theme_` would equal the new value and
    // setTheme would skip the rebuild.
    models::ThemeProps next = theme_;
    change(next);
    setTheme(next, systemDark_, accent_);
  };
  localeChange_ = [this](const std::optional<std::string>& locale) { setLocale(locale, systemLocale_); };
  light_.setScheme(appColorScheme(theme_, false, accent_));
  dark_scheme_.setScheme(appColorScheme(theme_, true, accent_));
  applyToKit();
}

QStringList ApplicationView::supportedLocales() const {
  QStringList names;
  for (const l10n::Locale& l : l10n::supportedLocales()) names.append(l.toString());
  return names;
}

void ApplicationView::setTheme(const models::ThemeProps& theme, bool systemDark, std::uint32_t accentColor) {
  // Compared before the members are overwritten.
  const bool same = theme == theme_ && systemDark == systemDark_ && accentColor == accent_;
  theme_ = theme;
  systemDark_ = systemDark;
  accent_ = accentColor;
  if (same) return;
  // Both schemes are rebuilt, whichever is in force, since QML can read either. The two objects
  // stay the same and only their contents change.
  light_.setScheme(appColorScheme(theme_, false, accent_));
  dark_scheme_.setScheme(appColorScheme(theme_, true, accent_));
  // scheme() chooses by `dark_`, so this must be set before applyToKit.
  dark_ = effectiveDark(theme_.themeMode, systemDark_);
  applyToKit();
  emit themeChanged();
}

void ApplicationView::applyToKit() {
  widgets::WidgetKit& kit = widgets::widgetKit();
  kit.setScheme(scheme()->scheme(), theme_.schemeVariant);
  kit.setNavigator(&navigator_);
}

void ApplicationView::setLocale(const std::optional<std::string>& locale, const QString& systemLocale) {
  // `localeLoaded_` lets the first call through even when its arguments equal the empty starting
  // values; otherwise no texts would be loaded.
  if (localeLoaded_ && locale == localeSetting_ && systemLocale == systemLocale_) return;
  const bool settingChanged = locale != localeSetting_;
  localeSetting_ = locale;
  localeLoaded_ = true;
  systemLocale_ = systemLocale;
  std::optional<l10n::Locale> chosen =
      common::utils().getLocaleForString(locale ? std::optional<std::string_view>(*locale) : std::nullopt);
  // With no stored locale, or one that gives no result, the system's is used.
  if (!chosen) chosen = l10n::Locale::fromQLocale(QLocale(systemLocale));
  // As the toolkit resolves a locale against the supported ones.
  const l10n::Locale preferred[] = {*chosen};
  chosen = l10n::matchSupportedLocale(preferred);
  l10n::AppLocalizations::load(*chosen);
  const QString name = chosen->toString();
  // Going from no setting on an `en_US` system to a stored `en` leaves the name at `en`, yet
  // storedLocale changes, so the signal is still due.
  if (name != localeName_ || settingChanged) {
    localeName_ = name;
    emit localeChanged();
  }
}

void ApplicationView::setThemeMode(int mode) {
  // QML passes a plain int, so values outside 0..2 are dropped before the cast.
  if (mode < 0 || mode > static_cast<int>(enums::ThemeMode::dark)) return;
  themeChange_([mode](models::ThemeProps& t) { t.themeMode = static_cast<enums::ThemeMode>(mode); });
}

void ApplicationView::setPureBlack(bool on) {
  themeChange_([on](models::ThemeProps& t) { t.pureBlack = on; });
}

void ApplicationView::setPrimaryColor(const QVariant& color) {
  std::optional<std::int64_t> seed;
  // An undefined or null colour leaves `seed` empty, which clears the stored colour and brings
  // back the accent colour.
  if (color.isValid() && !color.isNull()) seed = static_cast<std::int64_t>(widgets::toArgb(color.value<QColor>()));
  themeChange_([seed](models::ThemeProps& t) { t.primaryColor = seed; });
}

void ApplicationView::setSchemeVariant(int variant) {
  if (variant < 0 || variant > static_cast<int>(enums::SchemeVariant::fruitSalad)) return;
  themeChange_([variant](models::ThemeProps& t) { t.schemeVariant = static_cast<enums::SchemeVariant>(variant); });
}

void ApplicationView::setLocaleName(const QString& name) {
  // An empty name means follow the system and is stored as no value.
  localeChange_(name.isEmpty() ? std::nullopt : std::optional<std::string>(name.toStdString()));
}

QVariant ApplicationView::primaryColor() const {
  if (!theme_.primaryColor) return {};
  return widgets::toQColor(static_cast<common::Argb>(*theme_.primaryColor));
}

QVariantList ApplicationView::primaryColors() const {
  QVariantList out;
  for (std::int64_t c : theme_.primaryColors) out.append(widgets::toQColor(static_cast<common::Argb>(c)));
  return out;
}

void ApplicationView::setViewSize(double width, double height) {
  navigator_.setViewWidth(width);
  // A width of 600 still counts as mobile; 601 does not.
  widgets::widgetKit().setMobile(width <= 600);
  // No receiver is set until onViewSize is called, and an empty std::function would throw.
  if (viewSize_) viewSize_(width, height);
}

}  // namespace app::views
