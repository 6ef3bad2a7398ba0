#pragma once

// The list and map editing pages' decisions. The pages keep no copy of their
// data: each change is a complete new list (of texts) or map (an ordered
// list of key and value pairs), built from a copy of the current one.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>
#include <utility>
#include <vector>

namespace app::widgets {

using TextEntry = std::pair<QString, QString>;
using TextMap = std::vector<TextEntry>;

/// The "already exists" error for `text` (empty for none): a text is valid when
/// no item equals it, or when it is the entry being edited.
QString listValueError(const QStringList& items, const QString& text, const std::optional<QString>& editing);
QString mapKeyError(const TextMap& map, const QString& key, const std::optional<QString>& editingKey);

/// Adding appends; editing replaces the first item equal to the edited one.
QStringList listAddOrEdit(QStringList items, const QString& result, const std::optional<QString>& editing);
TextMap mapAddOrEdit(TextMap map, const TextEntry& result, const std::optional<QString>& editingKey);
/// Removes the first item equal to `text` (the first entry equal in key and value).
QStringList listDelete(QStringList items, const QString& text);
TextMap mapDelete(TextMap map, const TextEntry& entry);

/// The reorder rule: the entry at `oldIndex` is removed and inserted at
/// `newIndex - 1` when it moves down, else at `newIndex`; `newIndex` counts
/// positions before the removal, as a reorderable list reports them.
int reorderInsertIndex(int oldIndex, int newIndex);
/// The reported index for a row dropped at final position `finalIndex`.
int reportedIndex(int oldIndex, int finalIndex);
template <typename List>
List reorder(List items, int oldIndex, int newIndex) {
  if (oldIndex < 0 || oldIndex >= static_cast<int>(items.size())) return items;
  auto entry = items[oldIndex];
  items.erase(items.begin() + oldIndex);
  const int at = std::clamp(reorderInsertIndex(oldIndex, newIndex), 0, static_cast<int>(items.size()));
  items.insert(items.begin() + at, entry);
  return items;
}

/// The same for QML (`Editing` of Quarn.Kit); a map travels as a list of [key, value] pairs.
class EditingRules final : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  /// `editing` undefined when adding.
  Q_INVOKABLE QString valueError(const QStringList& items, const QString& text, const QVariant& editing) const;
  Q_INVOKABLE QString keyError(const QVariantList& map, const QString& key, const QVariant& editingKey) const;
  Q_INVOKABLE QStringList addOrEdit(const QStringList& items, const QString& result, const QVariant& editing) const;
  Q_INVOKABLE QVariantList addOrEditEntry(const QVariantList& map, const QStringList& result,
                                          const QVariant& editingKey) const;
  Q_INVOKABLE QStringList remove(const QStringList& items, const QString& text) const;
  Q_INVOKABLE QVariantList removeEntry(const QVariantList& map, const QString& key, const QString& value) const;
  /// Moves the row at `oldIndex` so that it ends at `finalIndex`.
  Q_INVOKABLE QStringList move(const QStringList& items, int oldIndex, int finalIndex) const;
  Q_INVOKABLE QVariantList moveEntry(const QVariantList& map, int oldIndex, int finalIndex) const;
};

TextMap toTextMap(const QVariantList& pairs);
QVariantList fromTextMap(const TextMap& map);

}  // namespace app::widgets
