/*
 * Adapts the panel client to the AccountApi interface, so that page code depends on the interface
 * and tests can supply a client of their own. The adapter keeps no state besides the reference, so
 * the saved token lives in the client.
 */
#pragma once

// The account pages' panel operations on the app's panel client.

#include "app/pages/account_services.h"

namespace app::api {
class PanelClient;
}

namespace app::pages {

class PanelAccountApi final : public AccountApi {
 public:
  explicit PanelAccountApi(api::PanelClient& client) : client_(client) {}

  void loadSavedToken() override;
  bool hasToken() const override;
  QFuture<Result<void>> login(const std::string& email, const std::string& password) override;
  // Judged by fetching the user info; only success or the error comes back.
  QFuture<Result<void>> checkSession() override;
  void clearSavedToken() override;
  QFuture<Result<Json>> fetchEmailWhitelistConfig() override;
  QFuture<Result<void>> sendEmailVerify(const std::string& email) override;
  QFuture<Result<void>> registerAccount(const std::string& email, const std::optional<std::string>& emailCode,
                                        const std::string& inviteCode, const std::string& password) override;
  QFuture<Result<void>> resetPassword(const std::string& email, const std::string& emailCode,
                                      const std::string& password) override;
  QFuture<Result<void>> changePassword(const std::string& oldPassword, const std::string& newPassword) override;

 private:
  // Not owned: the client must outlive this object and the calls made through it.
  api::PanelClient& client_;
};

}  // namespace app::pages
