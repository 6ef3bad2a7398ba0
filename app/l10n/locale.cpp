/*
 * Joins locale parts into a name, splits a QLocale name into parts and replaces withdrawn language
 * codes.
 */
#include "app/l10n/locale.h"

#include <QStringList>

#include <array>
#include <utility>

namespace app::l10n {

QString Locale::toString() const {
  QString name = languageCode;
  for (const std::optional<QString>& part : {scriptCode, countryCode}) {
    // An empty part adds no separator either: "en" with an empty country gives "en", not "en_".
    if (part && !part->isEmpty()) name += u'_' + *part;
  }
  return name;
}

Locale Locale::fromQLocale(const QLocale& locale) {
  // QLocale::name() has the form "en_US", so the second part is the country. The C locale's name
  // "C" has no separator and leaves the country unset.
  const QStringList parts = locale.name().split(u'_');
  Locale out{parts.value(0), std::nullopt, std::nullopt};
  if (parts.size() > 1) out.countryCode = parts.value(1);
  return out;
}

QString replaceDeprecatedLanguageCode(const QString& languageCode) {
  // Language subtags withdrawn from the registry in favour of another.
  static constexpr std::array<std::pair<char16_t const*, char16_t const*>, 5> kReplaced{{
      {u"in", u"id"}, {u"iw", u"he"}, {u"ji", u"yi"}, {u"jw", u"jv"}, {u"mo", u"ro"}}};
  for (const auto& [old, current] : kReplaced) {
    if (languageCode == QStringView(old)) return QString::fromUtf16(current);
  }
  return languageCode;
}

}  // namespace app::l10n
