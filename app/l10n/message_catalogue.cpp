/*
 * Resolves locale names to message tables and answers text lookups for the default locale.
 * initializeMessages must succeed once before lookup reads a table; it enters the table in
 * registry_, and tableForDefaultLocale resolves the default locale against those entries. Both go
 * through verifiedLocale. Without a table or a matching key, lookup returns the caller's default
 * text.
 */
#include "app/l10n/message_catalogue.h"

#include <utility>

namespace app::l10n {
namespace {

bool isSeparator(QChar c) { return c == u'-' || c == u'_'; }

// The index of a separator at 2, else at 3; -1 when there is neither.
qsizetype separatorIndex(const QString& name) {
  for (qsizetype i : {2, 3}) {
    if (name.size() > i && isSeparator(name[i])) return i;
  }
  return -1;
}

bool isLocaleName(const QString& name) {
  for (std::u16string_view n : intl::kLocaleNames) {
    if (name == QStringView(n.data(), static_cast<qsizetype>(n.size()))) return true;
  }
  return false;
}

}  // namespace

QString canonicalizedLocale(const QString& name) {
  if (name == u"C") return QStringLiteral("en_ISO");
  if (name.size() <= 4) return name;
  const qsizetype sep = separatorIndex(name);
  if (sep < 0) return name;
  QString rest = name.mid(sep + 1);
  // Short parts are taken as country codes: "zh-cn" becomes "zh_CN", while "zh-Hans" becomes
  // "zh_Hans" with its case kept.
  if (rest.size() < 4) rest = rest.toUpper();
  return name.left(sep) + u'_' + rest;
}

std::optional<QString> shortLocale(const QString& name) {
  const qsizetype sep = separatorIndex(name);
  if (sep >= 0) return name.left(sep).toLower();
  if (name.size() == 2 || name.size() == 3) return name.toLower();
  return std::nullopt;
}

std::optional<QString> verifiedLocale(const QString& name, const std::function<bool(const QString&)>& exists) {
  if (exists(name)) return name;
  // The order runs from most to least specific. With kLocaleNames, "en-us" fails as written and as
  // "en_US", then matches as "en"; "zh" matches nothing, since only "zh_CN" and "zh_TW" are
  // listed.
  if (QString canonical = canonicalizedLocale(name); exists(canonical)) return canonical;
  if (std::optional<QString> language = shortLocale(name); language && exists(*language)) return language;
  return std::nullopt;
}

MessageCatalogue::MessageCatalogue(TableFinder findExact) : findExact_(std::move(findExact)) {}

MessageCatalogue& MessageCatalogue::global() {
  static MessageCatalogue catalogue;
  return catalogue;
}

bool MessageCatalogue::messagesExistFor(const QString& name) const { return findExact_(name) != nullptr; }

const intl::MessageLookup* MessageCatalogue::findGeneratedMessagesFor(const QString& name) const {
  std::optional<QString> verified = verifiedLocale(name, [this](const QString& n) { return messagesExistFor(n); });
  return verified ? findExact_(*verified) : nullptr;
}

bool MessageCatalogue::initializeMessages(const QString& localeName) {
  // Every table is compiled in, so the per-language loaders have nothing to do.
  std::optional<QString> resolved = verifiedLocale(localeName, isLocaleName);
  if (!resolved) return false;
  // Set even if no table is found below: the name is known, so the call succeeds, and lookups can
  // still fall back to the default text.
  initialized_ = true;
  if (!registry_.contains(*resolved)) {
    if (const intl::MessageLookup* table = findGeneratedMessagesFor(*resolved)) {
      registry_.insert(*resolved, table);
      registry_.insert(canonicalizedLocale(*resolved), table);
    }
  }
  return true;
}

const QString& MessageCatalogue::defaultLocale() {
  // "en_US" has no table of its own and resolves to "en" once that is registered.
  if (defaultLocale_.isEmpty()) defaultLocale_ = QStringLiteral("en_US");
  return defaultLocale_;
}

const intl::MessageLookup* MessageCatalogue::tableForDefaultLocale() {
  const QString& locale = defaultLocale();
  // Entries are only added here, so a changed size reveals a new table. A null result is cached as
  // well, until the locale or the size changes.
  if (locale != cachedLocale_ || registry_.size() != cachedRegistrySize_) {
    std::optional<QString> resolved = verifiedLocale(locale, [this](const QString& n) { return registry_.contains(n); });
    cachedLocale_ = locale;
    cachedTable_ = resolved ? registry_.value(*resolved) : nullptr;
    cachedRegistrySize_ = registry_.size();
  }
  return cachedTable_;
}

QString MessageCatalogue::lookup(QStringView key, QStringView defaultText, const QStringList& args) {
  if (!initialized_) return defaultText.toString();
  const intl::MessageLookup* table = tableForDefaultLocale();
  if (table == nullptr) return defaultText.toString();
  // With an empty key the default text itself serves as the key.
  const QStringView k = key.isEmpty() ? defaultText : key;
  // A view of the caller's text, for the duration of the hash read.
  const intl::Message* message = table->find(QString::fromRawData(k.data(), k.size()));
  return message ? (*message)(args) : defaultText.toString();
}

}  // namespace app::l10n
