#pragma once

// The sign-in page's host discovery on the app's configuration service.

#include "app/pages/account_services.h"

namespace app::api {
class ConfigService;
}

namespace app::pages {

class ConfigDiscovery final : public HostDiscovery {
 public:
  explicit ConfigDiscovery(api::ConfigService& service) : service_(service) {}
  QFuture<bool> checkAvailability() override;
  std::optional<std::string> errorCode() const override;
  std::string apiBaseUrl() const override;
  /// The configuration's "crisp" value.
  std::optional<std::string> chatValue() const override;

 private:
  api::ConfigService& service_;
};

}  // namespace app::pages
