/*
 * Keeps settings as text or boolean entries under string keys and reads typed records back from
 * them. `Preferences` works on a store that is either a map in memory or a JSON file with a map in
 * front of it. The file is read once, at construction; later reads come from the map, and each
 * change writes the whole file before the map takes it over. Both stores guard their map with a
 * mutex. Records are kept as JSON text inside one entry, so reading them parses a second time.
 */
#include "app/common/preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDateTime>
#include <nlohmann/json.hpp>

#include "app/common/base/bounded_json.h"
#include "app/common/path.h"
#include "app/common/print.h"
#include "app/common/private_file.h"
#include "app/models/config.h"
#include "app/models/korvo_config.h"

namespace app::common {
namespace {

using Json = nlohmann::ordered_json;

// Tells three outcomes apart: a missing entry is a success with no record, an entry that does not
// read is an error, and anything else is the record. A caller can thus treat a first start
// differently from damaged settings.
template <class Record, class Read>
Result<std::optional<Record>> readRecord(const PreferenceStore& store, const char* key, Read read) {
  auto value = store.get(key);
  if (!value) return std::optional<Record>();
  const auto* text = std::get_if<std::string>(&*value);
  // A boolean under this key is an error too, not a missing record.
  if (text == nullptr) return fail(std::string(key) + " is not a text");
  std::string why;
  Json json = parseOrderedJson(*text, &why);
  if (json.is_discarded()) return fail(std::string(key) + " is not a JSON object: " + why);
  // Text such as "[1]" parses well and is refused only here, before `read` sees something other
  // than an object.
  if (!json.is_object()) return fail(std::string(key) + " is not a JSON object");
  auto record = read(json);
  if (!record) return fail(record.error().toString());
  return std::optional<Record>(std::move(*record));
}

}  // namespace

std::optional<PreferenceValue> MemoryPreferenceStore::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

PreferenceWrite MemoryPreferenceStore::set(const std::string& key, PreferenceValue value) {
  std::lock_guard lock(mu_);
  entries_[key] = std::move(value);
  return {};
}

PreferenceWrite MemoryPreferenceStore::remove(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
  return {};
}

PreferenceWrite MemoryPreferenceStore::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  return {};
}

JsonFilePreferenceStore::JsonFilePreferenceStore(std::string path) : path_(std::move(path)) {
  QFile file(QString::fromStdString(path_));
  // A missing file is the normal first start: the store begins empty, and nothing is set aside or
  // logged.
  if (!file.exists()) return;
  if (!file.open(QIODevice::ReadOnly)) {
    putAside("cannot read it: " + file.errorString().toStdString());
    return;
  }
  const QByteArray bytes = file.readAll();
  file.close();
  Json json = parseOrderedJson(std::string_view(bytes.constData(), bytes.size()));
  if (json.is_discarded() || !json.is_object()) {
    // An empty file does not parse either, so it arrives here and only gets a reason of its own.
    putAside(bytes.isEmpty() ? "it is empty" : "it is not a JSON object");
    return;
  }
  for (auto& [key, value] : json.items()) {
    // Only texts and booleans are taken over. A number, null or nested value is skipped, and since
    // a save writes the map alone, it is no longer in the file after the next change.
    if (value.is_string()) {
      entries_[key] = value.get<std::string>();
    } else if (value.is_boolean()) {
      entries_[key] = value.get<bool>();
    }
  }
}

void JsonFilePreferenceStore::putAside(const std::string& why) {
  // Kept, not overwritten by the next save: whatever it still holds can be
  // recovered, and while it lies there the profile files stay (see GlobalState).
  const QFileInfo info(QString::fromStdString(path_));
  // The time in milliseconds keeps files set aside at different starts apart. `QFile::rename` does
  // not replace an existing file, so an equal name fails instead of destroying the earlier one.
  const QString name = QStringLiteral("preferences-unreadable-%1.json").arg(QDateTime::currentMSecsSinceEpoch());
  const QString aside = info.dir().filePath(name);
  std::string kept;
  if (QFile::rename(info.filePath(), aside)) {
    setAside_ = name.toStdString();
    kept = "set aside as " + name.toStdString();
  } else {
    setAside_ = std::string();
    kept = "it could not be moved aside";
  }
  commonPrint().log("the preferences file does not read (" + why + "); " + kept + "; starting empty",
                    enums::LogLevel::error);
}
std::optional<PreferenceValue> JsonFilePreferenceStore::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Writes the entries it is given, not the member, so that a change can be tried on disk first.
// Callers hold the lock.
PreferenceWrite JsonFilePreferenceStore::save(const std::map<std::string, PreferenceValue>& entries) const {
  Json json = Json::object();
  for (const auto& [key, value] : entries) {
    // Stores the value as the type it holds, which lets the constructor tell texts from booleans
    // when it reads the file again.
    std::visit([&](const auto& v) { json[key] = v; }, value);
  }
  // Texts are well-formed where they entered; one that is not still writes, never throws.
  const std::string text = json.dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string dir = QFileInfo(QString::fromStdString(path_)).absolutePath().toStdString();
  // The writer answers with an error text; an empty one means success.
  if (std::string e = writePrivateFile(path_, QByteArray::fromStdString(text), dir); !e.empty()) {
    return fail("cannot write the preferences: " + e);
  }
  return {};
}

PreferenceWrite JsonFilePreferenceStore::set(const std::string& key, PreferenceValue value) {
  std::lock_guard lock(mu_);
  // The change is made on a copy, which replaces the map only after the file is written. When the
  // write fails, reads go on giving the old value. The lock is held throughout, so two changes at
  // once cannot each save a map that lacks the other's.
  auto next = entries_;
  next[key] = std::move(value);
  auto written = save(next);
  if (written) entries_ = std::move(next);
  return written;
}

PreferenceWrite JsonFilePreferenceStore::remove(const std::string& key) {
  std::lock_guard lock(mu_);
  // Removing an absent key succeeds without writing the file.
  if (!entries_.contains(key)) return {};
  auto next = entries_;
  next.erase(key);
  auto written = save(next);
  if (written) entries_ = std::move(next);
  return written;
}

PreferenceWrite JsonFilePreferenceStore::clear() {
  std::lock_guard lock(mu_);
  // Leaves an empty JSON object rather than no file; the next start reads it as a valid store
  // without entries.
  auto written = save({});
  if (written) entries_.clear();
  return written;
}

Result<std::optional<models::Config>> Preferences::getConfig() const {
  return readRecord<models::Config>(*store_, kConfig, [](const Json& j) { return models::Config::compatibleFromJson(j); });
}

PreferenceWrite Preferences::saveConfig(const models::Config& config) {
  std::string text;
  // An exception while the settings are turned into text becomes an error result, and the stored
  // entry stays as it was. Malformed UTF-8 does not end up here, because `dump` replaces it.
  try {
    text = config.toStoredJson().dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(std::string("cannot write the settings: ") + e.what());
  }
  return store_->set(kConfig, std::move(text));
}

Result<std::optional<models::KorvoConfig>> Preferences::getKorvoConfig() const {
  return readRecord<models::KorvoConfig>(*store_, kKorvoConfig,
                                         [](const Json& j) { return models::KorvoConfig::fromJson(j); });
}

PreferenceWrite Preferences::clearKorvoConfig() { return store_->remove(kKorvoConfig); }

std::optional<std::string> Preferences::getString(const std::string& key) const {
  auto value = store_->get(key);
  if (!value) return std::nullopt;
  // An entry of the other type reads as none, just like a missing one; `readRecord` would report
  // it as an error.
  if (const auto* text = std::get_if<std::string>(&*value)) return *text;
  return std::nullopt;
}

PreferenceWrite Preferences::setString(const std::string& key, std::string value) {
  return store_->set(key, std::move(value));
}

std::optional<bool> Preferences::getBool(const std::string& key) const {
  auto value = store_->get(key);
  if (!value) return std::nullopt;
  if (const auto* b = std::get_if<bool>(&*value)) return *b;
  return std::nullopt;
}

PreferenceWrite Preferences::setBool(const std::string& key, bool value) { return store_->set(key, value); }

PreferenceWrite Preferences::clearPreferences() { return store_->clear(); }

Preferences& preferences() {
  // The store is chosen once, at the first call, and stays for the life of the process. Without a
  // home directory the settings live in memory only and end with the process.
  static Preferences instance = [] {
    auto home = appPath().homeDirPath();
    if (!home) {
      commonPrint().log("preferences kept in memory: " + home.error(), enums::LogLevel::error);
      return Preferences(std::make_shared<MemoryPreferenceStore>());
    }
    return Preferences(std::make_shared<JsonFilePreferenceStore>(*home + "/" + kPreferencesFileName));
  }();
  return instance;
}

}  // namespace app::common
