#pragma once

// The state behind the root view: the window title, the light and dark
// colour schemes from the theme settings, the theme mode in force, the
// locale and the supported locales, the navigator with the app's named
// routes, and what the view size means for the widgets. The QML root view
// binds to it; every choice is made here.

#include <QObject>
#include <QStringList>
#include <QVariantList>

#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <string>

#include "app/common/color_scheme.h"
#include "app/common/navigator.h"
#include "app/models/config.h"
#include "app/widgets/color_scheme_object.h"

namespace app::views {

/// Dark when the mode says so, or when it follows the system and the system is dark.
bool effectiveDark(enums::ThemeMode mode, bool systemDark);
/// The user's text scale when enabled, else the platform's, clamped to 0.8..1.4.
double effectiveTextScale(const models::TextScale& setting, double platformScale);
/// The light scheme, and the dark one through the pure-black rule, of the theme settings;
/// the seed is the stored primary colour, else the system's accent colour.
common::ColorScheme appColorScheme(const models::ThemeProps& theme, bool dark, std::uint32_t accentColor);

class ApplicationView final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(bool dark READ dark NOTIFY themeChanged)
  Q_PROPERTY(bool pureBlack READ pureBlack NOTIFY themeChanged)
  Q_PROPERTY(app::widgets::ColorSchemeObject* lightScheme READ lightScheme CONSTANT)
  Q_PROPERTY(app::widgets::ColorSchemeObject* darkScheme READ darkScheme CONSTANT)
  Q_PROPERTY(app::widgets::ColorSchemeObject* scheme READ scheme NOTIFY themeChanged)
  Q_PROPERTY(int themeAnimationMs READ themeAnimationMs CONSTANT)
  Q_PROPERTY(QStringList supportedLocales READ supportedLocales CONSTANT)
  Q_PROPERTY(QString localeName READ localeName NOTIFY localeChanged)
  Q_PROPERTY(QString storedLocale READ storedLocale NOTIFY localeChanged)
  Q_PROPERTY(int themeMode READ themeMode NOTIFY themeChanged)
  Q_PROPERTY(app::common::AppNavigator* navigator READ navigator CONSTANT)
  Q_PROPERTY(QString initialRoute READ initialRoute CONSTANT)
  Q_PROPERTY(QVariant primaryColor READ primaryColor NOTIFY themeChanged)
  Q_PROPERTY(QColor accentColor READ accentColor NOTIFY themeChanged)

 public:
  explicit ApplicationView(QObject* parent = nullptr);

  QString title() const { return QStringLiteral("Veskora"); }
  bool dark() const { return dark_; }
  bool pureBlack() const { return theme_.pureBlack; }
  widgets::ColorSchemeObject* lightScheme() { return &light_; }
  widgets::ColorSchemeObject* darkScheme() { return &dark_scheme_; }
  widgets::ColorSchemeObject* scheme() { return dark_ ? &dark_scheme_ : &light_; }
  int themeAnimationMs() const { return 200; }
  QStringList supportedLocales() const;
  QString localeName() const { return localeName_; }
  /// The stored locale setting; empty when the app follows the system.
  QString storedLocale() const { return localeSetting_ ? QString::fromStdString(*localeSetting_) : QString(); }
  /// The stored theme mode: 0 system, 1 light, 2 dark.
  int themeMode() const { return static_cast<int>(theme_.themeMode); }
  common::AppNavigator* navigator() { return &navigator_; }
  QString initialRoute() const { return QStringLiteral("/"); }
  const models::ThemeProps& theme() const { return theme_; }
  /// The stored seed colour; undefined (an invalid value) when the system colour is used.
  QVariant primaryColor() const;
  /// The system's accent colour, the seed when no primary colour is stored.
  QColor accentColor() const { return widgets::toQColor(accent_); }

  /// The theme settings, the system's brightness and accent colour.
  void setTheme(const models::ThemeProps& theme, bool systemDark, std::uint32_t accentColor);
  /// The stored locale text; none follows `systemLocale` (a locale name).
  void setLocale(const std::optional<std::string>& locale, const QString& systemLocale);
  /// The window's size: the navigator's transitions and the widgets' layout follow it.
  Q_INVOKABLE void setViewSize(double width, double height);
  /// Set when the view size changes (the runtime view-size notifier).
  void onViewSize(std::function<void(double, double)> f) { viewSize_ = std::move(f); }
  /// The system back action: a back request to the navigator.
  Q_INVOKABLE bool back() { return navigator_.maybePop(); }

  /// The theme and language choices of the views; they go to the settings
  /// through `onChange` (the settings notifiers), else straight into the view.
  Q_INVOKABLE void setThemeMode(int mode);
  Q_INVOKABLE void setPureBlack(bool on);
  /// A colour, or undefined for the system colour.
  Q_INVOKABLE void setPrimaryColor(const QVariant& color);
  Q_INVOKABLE void setSchemeVariant(int variant);
  Q_INVOKABLE void setLocaleName(const QString& name);
  Q_INVOKABLE QVariantList primaryColors() const;
  using ThemeChange = std::function<void(const std::function<void(models::ThemeProps&)>&)>;
  using LocaleChange = std::function<void(const std::optional<std::string>&)>;
  void onThemeChange(ThemeChange f) { themeChange_ = std::move(f); }
  void onLocaleChange(LocaleChange f) { localeChange_ = std::move(f); }

 signals:
  void themeChanged();
  void localeChanged();

 private:
  void applyToKit();

  models::ThemeProps theme_;
  bool systemDark_ = false;
  std::uint32_t accent_ = 0xFF1976D2;
  bool dark_ = false;
  widgets::ColorSchemeObject light_;
  widgets::ColorSchemeObject dark_scheme_;
  QString localeName_;
  std::optional<std::string> localeSetting_;
  bool localeLoaded_ = false;
  common::AppNavigator navigator_;
  std::function<void(double, double)> viewSize_;
  ThemeChange themeChange_;
  LocaleChange localeChange_;
  QString systemLocale_;
};

/// The pages of the named routes.
std::map<QString, QUrl> routePages();

}  // namespace app::views
