/*
 * Picks the supported locale that best fits a user's preferences, from one fixed table. Languages
 * are compared after deprecated codes are replaced, on both sides. An exact pass over the
 * preferences comes before a looser pass by language.
 */
#include "app/l10n/app_localization_delegate.h"

#include <QStringList>

#include <algorithm>

namespace app::l10n {
namespace {

// The order matters beyond display: `languageMatch` takes Chinese from positions 5 and 6, and the
// final fallback is position 0.
const std::array<Locale, 7>& locales() {
  static const std::array<Locale, 7> all{{
      {QStringLiteral("en"), std::nullopt, std::nullopt},
      {QStringLiteral("ja"), std::nullopt, std::nullopt},
      {QStringLiteral("ko"), std::nullopt, std::nullopt},
      {QStringLiteral("ru"), std::nullopt, std::nullopt},
      {QStringLiteral("vi"), std::nullopt, std::nullopt},
      {QStringLiteral("zh"), std::nullopt, QStringLiteral("CN")},
      {QStringLiteral("zh"), std::nullopt, QStringLiteral("TW")},
  }};
  return all;
}

QString language(const Locale& locale) { return replaceDeprecatedLanguageCode(locale.languageCode); }

// A missing country equals an empty one, and the script is ignored: zh_Hans_CN matches zh_CN,
// while ja_JP matches nothing here.
const Locale* exactMatch(const Locale& wanted) {
  for (const Locale& l : locales()) {
    if (language(l) == language(wanted) && l.countryCode.value_or(QString()) == wanted.countryCode.value_or(QString())) {
      return &l;
    }
  }
  return nullptr;
}

const Locale* languageMatch(const Locale& wanted) {
  const QString lang = language(wanted);
  if (lang == u"zh") {
    static const QStringList kTraditional{QStringLiteral("TW"), QStringLiteral("HK"), QStringLiteral("MO")};
    const bool traditional = wanted.scriptCode == QStringLiteral("Hant") || kTraditional.contains(wanted.countryCode.value_or(QString()));
    return &locales()[traditional ? 6 : 5];
  }
  auto it = std::ranges::find_if(locales(), [&](const Locale& l) { return language(l) == lang; });
  return it == locales().end() ? nullptr : &*it;
}

}  // namespace

std::span<const Locale> supportedLocales() { return locales(); }

bool AppLocalizationDelegate::isSupported(const Locale& locale) const {
  return std::ranges::any_of(locales(), [&](const Locale& l) { return language(l) == language(locale); });
}

Locale matchSupportedLocale(std::span<const Locale> preferred) {
  // The whole list is tried for exact matches first, so a later exact preference beats an earlier
  // one that shares only its language.
  for (const Locale& p : preferred) {
    if (const Locale* m = exactMatch(p)) return *m;
  }
  for (const Locale& p : preferred) {
    if (const Locale* m = languageMatch(p)) return *m;
  }
  return locales()[0];
}

}  // namespace app::l10n
