#pragma once

// The app's key-value preferences: the stored settings record and the session
// entries. Secrets are not kept here (they go to the secure store).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "app/common/base/result.h"

namespace app::models {
struct Config;
struct KorvoConfig;
}  // namespace app::models

namespace app::common {

using PreferenceValue = std::variant<std::string, bool>;
/// Success, or why the store could not be written.
using PreferenceWrite = Result<void>;

/// The platform's key-value store.
class PreferenceStore {
 public:
  virtual ~PreferenceStore() = default;
  virtual std::optional<PreferenceValue> get(const std::string& key) const = 0;
  virtual PreferenceWrite set(const std::string& key, PreferenceValue value) = 0;
  virtual PreferenceWrite remove(const std::string& key) = 0;
  virtual PreferenceWrite clear() = 0;
  /// Where a store found unreadable at its start was set aside (a file name
  /// beside the store; empty when it could not be moved), none when it read.
  virtual std::optional<std::string> setAside() const { return std::nullopt; }
};

/// A store held in memory, for tests.
class MemoryPreferenceStore final : public PreferenceStore {
 public:
  std::optional<PreferenceValue> get(const std::string& key) const override;
  PreferenceWrite set(const std::string& key, PreferenceValue value) override;
  PreferenceWrite remove(const std::string& key) override;
  PreferenceWrite clear() override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, PreferenceValue> entries_;
};

/// A store in one JSON object file. Every change writes the whole file to a
/// temporary file beside it (mode 0600, directory 0700), every write checked,
/// and renames it into place only then: a change that cannot be written
/// leaves the file and the entries as they were.
class JsonFilePreferenceStore final : public PreferenceStore {
 public:
  /// Reads `path` when it exists. A file that cannot be read or is not a JSON
  /// object (an empty one among them) is never taken for an empty store: it
  /// is moved aside, beside it, as "preferences-unreadable-<ms>.json", logged,
  /// and the store starts empty.
  explicit JsonFilePreferenceStore(std::string path);
  std::optional<PreferenceValue> get(const std::string& key) const override;
  PreferenceWrite set(const std::string& key, PreferenceValue value) override;
  PreferenceWrite remove(const std::string& key) override;
  PreferenceWrite clear() override;
  std::optional<std::string> setAside() const override { return setAside_; }

 private:
  PreferenceWrite save(const std::map<std::string, PreferenceValue>& entries) const;
  void putAside(const std::string& why);

  std::string path_;
  std::optional<std::string> setAside_;
  mutable std::mutex mu_;
  std::map<std::string, PreferenceValue> entries_;
};

/// The name pattern of the copies of unreadable settings kept in the home
/// directory ("preferences-unreadable-…", "config-unreadable-…").
inline constexpr const char* kUnreadableCopyPattern = "*-unreadable-*.json";

/// The typed front of the store.
class Preferences {
 public:
  static constexpr const char* kConfig = "config";
  static constexpr const char* kKorvoConfig = "korvo_config";
  static constexpr const char* kEmail = "email";
  static constexpr const char* kAutoLogin = "autoLogin";
  static constexpr const char* kRememberAccount = "rememberAccount";
  static constexpr const char* kHasLoggedInBefore = "hasLoggedInBefore";

  explicit Preferences(std::shared_ptr<PreferenceStore> store) : store_(std::move(store)) {}

  /// None when "config" is absent; an error when it is not a JSON object or does not read.
  Result<std::optional<models::Config>> getConfig() const;
  /// Never throws: a record that cannot be written is a failed write.
  PreferenceWrite saveConfig(const models::Config& config);
  /// Where the store, found unreadable at its start, was set aside; none when it read.
  std::optional<std::string> storeSetAside() const { return store_->setAside(); }
  /// None when "korvo_config" is absent; an error when it is not a JSON object or does not read.
  Result<std::optional<models::KorvoConfig>> getKorvoConfig() const;
  PreferenceWrite clearKorvoConfig();

  /// None when absent or not a text.
  std::optional<std::string> getString(const std::string& key) const;
  PreferenceWrite setString(const std::string& key, std::string value);
  /// None when absent or not a boolean.
  std::optional<bool> getBool(const std::string& key) const;
  PreferenceWrite setBool(const std::string& key, bool value);
  /// Removes every entry.
  PreferenceWrite clearPreferences();

 private:
  std::shared_ptr<PreferenceStore> store_;
};

/// The preference file in the home directory.
inline constexpr const char* kPreferencesFileName = "preferences.json";

/// The process-wide preferences, in the home directory's preference file
/// (in memory, after logging, when the home directory is unknown).
Preferences& preferences();

}  // namespace app::common
