/*
 * Turns the entry arrays of the message files into hash tables and finds a table by its exact
 * locale name. findExact checks the name against the known ones, then calls the matching generated
 * function, whose first call builds the table. The constructors copy the views into QStrings, so a
 * finished table no longer needs its entries.
 */
#include "app/l10n/intl/message_lookup.h"

#include "app/l10n/intl/generated_tables.h"

#include <algorithm>

namespace app::l10n::intl {
namespace {

QString fromView(std::u16string_view text) {
  return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

}  // namespace

Message::Message(const MessageEntry& entry)
    : before_(fromView(entry.before)), after_(fromView(entry.after)), function_(entry.function) {}

QString Message::operator()(const QStringList& args) const {
  if (!isParameterised()) return before_;
  // Plain concatenation, so a "%1" inside the argument stays as it is. "Remaining ", "3" and "
  // days,renew now" give "Remaining 3 days,renew now".
  return before_ + (args.isEmpty() ? QString() : args.front()) + after_;
}

MessageLookup::MessageLookup(QStringView localeName, std::span<const MessageEntry> entries)
    : localeName_(localeName.toString()) {
  keys_.reserve(static_cast<qsizetype>(entries.size()));
  messages_.reserve(static_cast<qsizetype>(entries.size()));
  for (const MessageEntry& e : entries) {
    QString key = fromView(e.key);
    keys_.append(key);
    // For a repeated key the hash keeps the later message, while keys_ lists the key twice.
    messages_.insert(key, Message(e));
  }
}

const Message* MessageLookup::find(const QString& key) const {
  auto it = messages_.constFind(key);
  return it == messages_.cend() ? nullptr : &*it;
}

const MessageLookup* findExact(QStringView localeName) {
  const bool known = std::ranges::any_of(kLocaleNames, [&](std::u16string_view n) {
    return localeName == QStringView(n.data(), static_cast<qsizetype>(n.size()));
  });
  if (!known) return nullptr;
  for (const GeneratedTable& t : generatedTables()) {
    if (localeName == QStringView(t.localeName.data(), static_cast<qsizetype>(t.localeName.size()))) {
      return &t.table();
    }
  }
  return nullptr;
}

std::vector<const MessageLookup*> compiledTables() {
  std::vector<const MessageLookup*> out;
  for (std::u16string_view n : kLocaleNames) {
    if (const MessageLookup* t = findExact(QStringView(n.data(), static_cast<qsizetype>(n.size())))) out.push_back(t);
  }
  return out;
}

}  // namespace app::l10n::intl
