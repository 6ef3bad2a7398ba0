/*
 * Decides what adding, editing, deleting and moving do to a list of texts or an ordered key and
 * value map. The free functions take their data by value or const reference and return a result,
 * so the caller's data stays unchanged. EditingRules holds no state: its methods turn QVariant
 * arguments into optionals and TextMaps, call the free functions and convert maps back.
 */
#include "app/widgets/list_editing.h"

#include <algorithm>

#include "app/l10n/app_localizations.h"

namespace app::widgets {
namespace {

// An empty optional means adding; a present one names the entry being edited.
std::optional<QString> optionalText(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return std::nullopt;
  return v.toString();
}

}  // namespace

QString listValueError(const QStringList& items, const QString& text, const std::optional<QString>& editing) {
  // Keeping the edited entry's own text is no clash, although the list contains it.
  if (!items.contains(text) || (editing && *editing == text)) return {};
  const l10n::AppLocalizations texts;
  return texts.existsTip(texts.value());
}

QString mapKeyError(const TextMap& map, const QString& key, const std::optional<QString>& editingKey) {
  const bool taken = std::ranges::any_of(map, [&](const TextEntry& e) { return e.first == key; });
  if (!taken || (editingKey && *editingKey == key)) return {};
  const l10n::AppLocalizations texts;
  return texts.existsTip(texts.key());
}

// If the edited text is no longer in the list, the list comes back unchanged and the result is not
// appended.
QStringList listAddOrEdit(QStringList items, const QString& result, const std::optional<QString>& editing) {
  if (!editing) {
    items.append(result);
  } else if (const qsizetype at = items.indexOf(*editing); at >= 0) {
    items[at] = result;
  }
  return items;
}

TextMap mapAddOrEdit(TextMap map, const TextEntry& result, const std::optional<QString>& editingKey) {
  if (!editingKey) {
    map.push_back(result);
    return map;
  }
  // The whole pair is replaced, so the key may change too. Editing b in {a:1, b:2} to a:9 gives
  // a:1, a:9 for a moment, and the merge below leaves {a:9}.
  const auto at = std::ranges::find_if(map, [&](const TextEntry& e) { return e.first == *editingKey; });
  if (at != map.end()) *at = result;
  // A map holds each key once: a repeated key keeps its first place and takes the later value.
  TextMap out;
  for (const TextEntry& e : map) {
    const auto seen = std::ranges::find_if(out, [&](const TextEntry& o) { return o.first == e.first; });
    if (seen == out.end()) out.push_back(e);
    else seen->second = e.second;
  }
  return out;
}

QStringList listDelete(QStringList items, const QString& text) {
  items.removeOne(text);
  return items;
}

TextMap mapDelete(TextMap map, const TextEntry& entry) {
  // Key and value must both match; if no entry does, the map is returned as it was.
  const auto at = std::ranges::find(map, entry);
  if (at != map.end()) map.erase(at);
  return map;
}

// Removing the entry first shifts the later ones up by one: moving index 0 to reported index 3
// inserts at 2.
int reorderInsertIndex(int oldIndex, int newIndex) { return oldIndex < newIndex ? newIndex - 1 : newIndex; }

// The inverse of reorderInsertIndex: a drop from 0 to final index 2 is reported as 3, which leads
// back to 2.
int reportedIndex(int oldIndex, int finalIndex) { return finalIndex > oldIndex ? finalIndex + 1 : finalIndex; }

TextMap toTextMap(const QVariantList& pairs) {
  TextMap out;
  for (const QVariant& p : pairs) {
    const QVariantList kv = p.toList();
    // Anything that is not a pair of two values is dropped, so the map can be shorter than the
    // input.
    if (kv.size() == 2) out.emplace_back(kv[0].toString(), kv[1].toString());
  }
  return out;
}

QVariantList fromTextMap(const TextMap& map) {
  QVariantList out;
  for (const auto& [k, v] : map) out.append(QVariant(QVariantList{k, v}));
  return out;
}

QString EditingRules::valueError(const QStringList& items, const QString& text, const QVariant& editing) const {
  return listValueError(items, text, optionalText(editing));
}

QString EditingRules::keyError(const QVariantList& map, const QString& key, const QVariant& editingKey) const {
  return mapKeyError(toTextMap(map), key, optionalText(editingKey));
}

QStringList EditingRules::addOrEdit(const QStringList& items, const QString& result, const QVariant& editing) const {
  return listAddOrEdit(items, result, optionalText(editing));
}

QVariantList EditingRules::addOrEditEntry(const QVariantList& map, const QStringList& result,
                                          const QVariant& editingKey) const {
  // A result without exactly a key and a value changes nothing.
  if (result.size() != 2) return map;
  return fromTextMap(mapAddOrEdit(toTextMap(map), {result[0], result[1]}, optionalText(editingKey)));
}

QStringList EditingRules::remove(const QStringList& items, const QString& text) const { return listDelete(items, text); }

QVariantList EditingRules::removeEntry(const QVariantList& map, const QString& key, const QString& value) const {
  return fromTextMap(mapDelete(toTextMap(map), {key, value}));
}

// reorder expects an index counted before the removal, so the final index is converted first. An
// old index out of range leaves the list as it is, and a target out of range is clamped to an end.
QStringList EditingRules::move(const QStringList& items, int oldIndex, int finalIndex) const {
  return reorder(items, oldIndex, reportedIndex(oldIndex, finalIndex));
}

QVariantList EditingRules::moveEntry(const QVariantList& map, int oldIndex, int finalIndex) const {
  // The indexes count entries of the converted map, after toTextMap has dropped malformed pairs.
  return fromTextMap(reorder(toTextMap(map), oldIndex, reportedIndex(oldIndex, finalIndex)));
}

}  // namespace app::widgets
