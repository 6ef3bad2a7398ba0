#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/common/base/result.h"

namespace app::common {

/// A store of secret texts by key, such as the system keychain. Every call may
/// fail when the store cannot be reached; the error text never holds a secret.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  /// The secret under `key`, none when there is no entry.
  virtual Result<std::optional<std::string>> read(const std::string& key) = 0;
  /// Creates or replaces the entry `key`.
  virtual Result<void> write(const std::string& key, const std::string& secret) = 0;
  /// Deletes the entry `key`; a missing entry is success.
  virtual Result<void> remove(const std::string& key) = 0;
};

/// A store held in memory, for tests; `setReachable(false)` makes every call fail.
class MemorySecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> read(const std::string& key) override;
  Result<void> write(const std::string& key, const std::string& secret) override;
  Result<void> remove(const std::string& key) override;

  void setReachable(bool reachable);
  /// The entries as stored, to check in tests.
  std::map<std::string, std::string> entries() const;

 private:
  mutable std::mutex mu_;
  bool reachable_ = true;
  std::map<std::string, std::string> entries_;
};

/// The app's access to its secrets: a `SecretStore`, and for each key that the
/// store could not take, the value kept in memory for the rest of the run.
/// Failures are logged with the key only, never the secret.
class SecretVault {
 public:
  explicit SecretVault(std::shared_ptr<SecretStore> store);

  /// The secret under `key`: the one kept in memory, else the store's; none when neither has one.
  std::optional<std::string> get(const std::string& key);
  /// Saves `secret` under `key`; when the store fails the value stays in memory for this run.
  void put(const std::string& key, const std::string& secret);
  /// Forgets `key` in memory and in the store.
  void remove(const std::string& key);

 private:
  std::shared_ptr<SecretStore> store_;
  std::mutex mu_;
  std::map<std::string, std::string> memory_;
};

/// The process-wide vault; until `installSecretStore` is called it uses the system keychain.
SecretVault& secretVault();
/// Replaces the store behind the process-wide vault (tests install a `MemorySecretStore`).
void installSecretStore(std::shared_ptr<SecretStore> store);

}  // namespace app::common
