#pragma once

#include "app/l10n/intl/message_lookup.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <functional>
#include <optional>

namespace app::l10n {

/// The canonical form of a locale name: "C" is "en_ISO"; a name of at most
/// four characters stays; otherwise a "-" or "_" at index 2 (else 3) becomes
/// "_", and what follows it is upper-cased when it is shorter than four
/// characters ("zh-cn" is "zh_CN"; "zh_Hans_CN" stays).
QString canonicalizedLocale(const QString& name);

/// The lower-cased language part of a name: what stands before a separator at
/// index 2 or 3, or the whole name when it has 2 or 3 characters and none;
/// nullopt for any other name.
std::optional<QString> shortLocale(const QString& name);

/// The first of the name itself, its canonical form and its language part
/// that `exists` accepts; nullopt when none is.
std::optional<QString> verifiedLocale(const QString& name, const std::function<bool(const QString&)>& exists);

/// The process-wide message lookup: the default locale and the registry of
/// loaded tables. Everything runs on the event loop, so nothing is locked.
class MessageCatalogue {
 public:
  using TableFinder = std::function<const intl::MessageLookup*(QStringView exactName)>;

  /// `findExact` hands out the table of one exact locale name.
  explicit MessageCatalogue(TableFinder findExact = intl::findExact);

  /// The catalogue of the app, over the compiled tables.
  static MessageCatalogue& global();

  /// Registers the table that `localeName` resolves to among the seven locale
  /// names; false, changing nothing, when it resolves to none.
  bool initializeMessages(const QString& localeName);

  /// The text of `key` (of `defaultText` when `key` is empty) in the table of
  /// the default locale, given `args`; `defaultText` when there is no such
  /// table or message, or before the first successful `initializeMessages`.
  QString lookup(QStringView key, QStringView defaultText, const QStringList& args = {});

  /// The default locale name; "en_US" once it is read while still unset.
  const QString& defaultLocale();
  void setDefaultLocale(const QString& name) { defaultLocale_ = name; }

  bool isInitialized() const { return initialized_; }
  /// The registered tables by locale name; tables are never removed.
  const QHash<QString, const intl::MessageLookup*>& registry() const { return registry_; }

  /// The table of what `name` resolves to among the seven names; nullptr when
  /// it resolves to none.
  const intl::MessageLookup* findGeneratedMessagesFor(const QString& name) const;
  bool messagesExistFor(const QString& name) const;

 private:
  const intl::MessageLookup* tableForDefaultLocale();

  TableFinder findExact_;
  QString defaultLocale_;
  bool initialized_ = false;
  QHash<QString, const intl::MessageLookup*> registry_;
  // The last locale resolved against the registry and its table (nullptr when
  // none), valid while the registry keeps `cachedRegistrySize_` entries.
  QString cachedLocale_;
  const intl::MessageLookup* cachedTable_ = nullptr;
  qsizetype cachedRegistrySize_ = -1;
};

}  // namespace app::l10n
