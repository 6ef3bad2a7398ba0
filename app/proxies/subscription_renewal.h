#pragma once

// The sheet's renew button: fetch the account's subscription address from the
// panel, then update the subscription profile when it exists or import it
// when it does not, and give the status line that reports the outcome. A
// renewal outlived by the account it began for reports nothing.

#include <QFuture>

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/proxies/proxies_view.h"

namespace app::proxies {

struct RenewSteps {
  /// Whether the account the renewal began for is still the one signed in
  /// (always, when not given). The steps store nothing once it went.
  std::function<bool()> sameAccount;
  /// The subscription address of the panel's record (none when it has none), or the panel client's error text.
  std::function<QFuture<std::expected<std::optional<std::string>, std::string>>()> fetchSubscribeUrl;
  /// Whether the subscription profile (id "data") exists; throws when it cannot be looked up.
  std::function<bool()> hasSubscriptionProfile;
  /// Moves the existing profile to the address when it differs, downloads it, makes it current and applies it.
  std::function<QFuture<void>(const std::string& url)> updateExisting;
  /// Builds the profile labelled "Subscription", downloads and stores it, makes it current and applies it.
  std::function<QFuture<void>(const std::string& url)> importNew;
};

/// The outcome as a status line; every failure of the steps is reported in it.
/// None when the account the renewal began for went meanwhile.
QFuture<std::optional<MessageData>> renewSubscription(RenewSteps steps);

}  // namespace app::proxies
