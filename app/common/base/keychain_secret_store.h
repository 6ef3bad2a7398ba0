#pragma once

#include <chrono>
#include <string>

#include "app/common/base/result.h"
#include "app/common/base/secret_store.h"

namespace app::common {

/// The system keychain as a `SecretStore`: entries of the service `service`.
/// Calls block until the keychain answers, without running the caller's event
/// loop (nothing else of the caller's thread runs meanwhile), for at most
/// `kAnswerBound`; they need a Qt application object.
class KeychainSecretStore final : public SecretStore {
 public:
  /// Longer than a bus call's own time-out, so the keychain's answer normally comes first.
  static constexpr std::chrono::milliseconds kAnswerBound{30000};

  explicit KeychainSecretStore(std::string service = "QuarnCore");

  Result<std::optional<std::string>> read(const std::string& key) override;
  Result<void> write(const std::string& key, const std::string& secret) override;
  Result<void> remove(const std::string& key) override;

 private:
  std::string service_;
};

}  // namespace app::common
