#pragma once

#include <QLocale>
#include <QString>

#include <optional>

namespace app::l10n {

/// A locale as the view layer hands it over: a language code, and a script and
/// a country code that may each be missing (or, for the country, empty).
struct Locale {
  QString languageCode;
  std::optional<QString> scriptCode;
  std::optional<QString> countryCode;

  /// The locale name: language, script and country, the present non-empty
  /// ones joined by "_" ("zh_CN", "zh_Hans_CN").
  QString toString() const;

  /// The language, script and country parts of a QLocale's name ("en_US").
  static Locale fromQLocale(const QLocale& locale);

  bool operator==(const Locale&) const = default;
};

/// The current language code for a deprecated one ("iw" reads "he"); any other
/// code unchanged.
QString replaceDeprecatedLanguageCode(const QString& languageCode);

}  // namespace app::l10n
