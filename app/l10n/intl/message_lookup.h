#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <span>
#include <string_view>
#include <vector>

namespace app::l10n::intl {

/// One entry of a message file as the generator writes it: a key and either a
/// fixed text (`function` < 0, the text in `before`) or the one-argument
/// message `m<function>`, whose text is `before`, the argument, `after`.
struct MessageEntry {
  std::u16string_view key;
  std::u16string_view before;
  std::u16string_view after = {};
  int function = -1;
};

/// A message of a table: a fixed text or a frame around one argument.
class Message {
 public:
  explicit Message(const MessageEntry& entry);

  bool isParameterised() const { return function_ >= 0; }
  /// The number n of `m<n>`; -1 for a fixed text.
  int function() const { return function_; }
  /// The text for `args`: a fixed text ignores them; a parameterised message
  /// inserts the first one as it stands (an empty text when none is given).
  QString operator()(const QStringList& args = {}) const;

 private:
  QString before_;
  QString after_;
  int function_;
};

/// The message table of one language. Built once from its file's entries and
/// never changed, so it can be read from any thread.
class MessageLookup {
 public:
  MessageLookup(QStringView localeName, std::span<const MessageEntry> entries);
  MessageLookup(const MessageLookup&) = delete;
  MessageLookup& operator=(const MessageLookup&) = delete;

  const QString& localeName() const { return localeName_; }
  /// The message under `key`; nullptr when the table lacks it.
  const Message* find(const QString& key) const;
  /// Every key, in the order the file enters them.
  const QStringList& keys() const { return keys_; }

 private:
  QString localeName_;
  QStringList keys_;
  QHash<QString, Message> messages_;
};

/// The locale names of the seven tables, in the order `findExact` tests them.
inline constexpr std::u16string_view kLocaleNames[] = {u"en", u"ja", u"ko", u"ru", u"vi", u"zh_CN", u"zh_TW"};

/// The table of exactly one of `kLocaleNames` (case and separator included),
/// made on its first use; nullptr for any other name and for a language whose
/// file is not part of the build.
const MessageLookup* findExact(QStringView localeName);

/// Every table compiled into the program, in `kLocaleNames` order.
std::vector<const MessageLookup*> compiledTables();

}  // namespace app::l10n::intl
