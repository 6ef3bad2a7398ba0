#pragma once

#include <string>

#include "app/common/base/result.h"
#include "app/common/base/secret_store.h"

namespace app::common {

/// The system keychain as a `SecretStore`: entries of the service `service`.
/// Calls block until the keychain answers; they need a Qt application object.
class KeychainSecretStore final : public SecretStore {
 public:
  explicit KeychainSecretStore(std::string service = "QuarnCore");

  Result<std::optional<std::string>> read(const std::string& key) override;
  Result<void> write(const std::string& key, const std::string& secret) override;
  Result<void> remove(const std::string& key) override;

 private:
  std::string service_;
};

}  // namespace app::common
