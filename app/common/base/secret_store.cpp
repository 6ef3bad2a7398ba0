/*
 * Keeps secrets in a replaceable store and holds in memory those that a failed write could not
 * place there. A lookup tries that memory first and asks the store on a miss, so a value whose
 * save failed wins over an older one in the store. Store errors end in the vault as a logged
 * warning: its callers see none, or nothing at all, in place of the error. The process-wide vault
 * is built on first use or swapped on request, both under a mutex of its own.
 */
#include "app/common/base/secret_store.h"

#include <QtCore/QDebug>

#include "app/common/base/keychain_secret_store.h"

namespace app::common {
namespace {

constexpr const char* kUnreachable = "secret store unreachable";

}  // namespace

Result<std::optional<std::string>> MemorySecretStore::read(const std::string& key) {
  std::lock_guard lock(mu_);
  if (!reachable_) return fail(std::string(kUnreachable));
  auto it = entries_.find(key);
  // A missing key is a success that holds an empty optional, unlike the failed result above; the
  // vault logs the failure but passes a missing entry on silently.
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void> MemorySecretStore::write(const std::string& key, const std::string& secret) {
  std::lock_guard lock(mu_);
  if (!reachable_) return fail(std::string(kUnreachable));
  entries_[key] = secret;
  return {};
}

Result<void> MemorySecretStore::remove(const std::string& key) {
  std::lock_guard lock(mu_);
  if (!reachable_) return fail(std::string(kUnreachable));
  entries_.erase(key);
  return {};
}

void MemorySecretStore::setReachable(bool reachable) {
  std::lock_guard lock(mu_);
  reachable_ = reachable;
}

std::map<std::string, std::string> MemorySecretStore::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

SecretVault::SecretVault(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

// The lock guards the in-memory values only and is never held across a store
// call: a store may take its time, and one may come back into the vault.
std::optional<std::string> SecretVault::get(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    if (auto it = memory_.find(key); it != memory_.end()) return it->second;
  }
  auto got = store_->read(key);
  if (!got) {
    qWarning().noquote() << "[APP] cannot read the secret" << QString::fromStdString(key)
                         << "from the secure store:" << QString::fromStdString(got.error());
    return std::nullopt;
  }
  return *got;
}

void SecretVault::put(const std::string& key, const std::string& secret) {
  auto done = store_->write(key, secret);
  std::lock_guard lock(mu_);
  if (done) {
    // The store now has the newest value, so a copy left by an earlier failed write must go: `get`
    // looks in memory first and would go on returning the old one.
    memory_.erase(key);
    return;
  }
  memory_[key] = secret;
  qWarning().noquote() << "[APP] cannot save the secret" << QString::fromStdString(key)
                       << "in the secure store; it is kept in memory until the app ends:"
                       << QString::fromStdString(done.error());
}

void SecretVault::remove(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    memory_.erase(key);
  }
  if (auto done = store_->remove(key); !done) {
    qWarning().noquote() << "[APP] cannot delete the secret" << QString::fromStdString(key)
                         << "from the secure store:" << QString::fromStdString(done.error());
  }
}

namespace {

std::mutex gVaultMu;
std::unique_ptr<SecretVault> gVault;

}  // namespace

SecretVault& secretVault() {
  std::lock_guard lock(gVaultMu);
  if (!gVault) gVault = std::make_unique<SecretVault>(std::make_shared<KeychainSecretStore>());
  return *gVault;
}

void installSecretStore(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(gVaultMu);
  // Destroys the previous vault together with the values it held only in memory, so a reference
  // taken from `secretVault()` earlier must not be used after this call.
  gVault = std::make_unique<SecretVault>(std::move(store));
}

}  // namespace app::common
