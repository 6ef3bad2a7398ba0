#pragma once

#include "app/l10n/app_localizations.h"
#include "app/l10n/locale.h"

#include <memory>
#include <span>

namespace app::l10n {

/// The seven locales the app has texts for, in this order: en, ja, ko, ru, vi,
/// zh_CN, zh_TW.
std::span<const Locale> supportedLocales();

/// How the view layer loads the app's texts for a locale.
class AppLocalizationDelegate {
 public:
  /// True when the locale's language is that of a supported locale (after
  /// deprecated codes are replaced); script and country are not compared.
  bool isSupported(const Locale& locale) const;
  std::shared_ptr<AppLocalizations> load(const Locale& locale) const { return AppLocalizations::load(locale); }
  bool shouldReload(const AppLocalizationDelegate&) const { return false; }
};

/// The supported locale for the user's preferred locales: the first exact
/// match (language and country), else the first language match (Chinese with
/// the Hant script or of TW, HK or MO reads as zh_TW, other Chinese as zh_CN),
/// else English.
Locale matchSupportedLocale(std::span<const Locale> preferred);

}  // namespace app::l10n
