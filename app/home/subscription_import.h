#pragma once

// The rules of the subscription check at home start: the status the
// subscription record gives, what becomes of the "data" profile, and the
// nodes the delay test after the import measures.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/core.h"
#include "app/models/profile.h"
#include "app/models/subscribe_info.h"

namespace app::home {

/// The id of the profile made from the account's subscription.
inline constexpr const char* kSubscriptionProfileId = "data";
/// Its automatic-update interval: one day.
inline constexpr std::int64_t kSubscriptionUpdateSeconds = 86400;

/// Whether the account's subscription is usable, with the text shown when not.
struct SubscriptionStatus {
  bool isValid = false;
  std::optional<std::string> message = "正在检查订阅...";
  bool operator==(const SubscriptionStatus&) const = default;

  static SubscriptionStatus signInFirst() { return {false, "请先登录"}; }
  static SubscriptionStatus checkFailed() { return {false, "检查订阅状态失败"}; }
  static SubscriptionStatus valid() { return {true, std::nullopt}; }
  /// Valid with a plan and not expired at `nowSeconds`; else planExpired (also
  /// without a plan) or noPlan, in the app's language.
  static SubscriptionStatus of(const models::SubscribeInfo& info, std::int64_t nowSeconds);
};

/// The subscription address moved onto the panel host in use (path, query and
/// fragment kept); the address as received when the move gives nothing.
std::string subscriptionAddress(const std::string& subscribeUrl, const std::optional<std::string>& panelHost);

/// The first "data" profile with a non-empty URL, or none.
std::optional<models::Profile> findSubscriptionProfile(const std::vector<models::Profile>& profiles);
/// Whether any profile has a download address.
bool hasUrlProfile(const std::vector<models::Profile>& profiles);
/// A new "data" profile for `url`: automatic update every day, no override, no choices.
models::Profile newSubscriptionProfile(const std::string& url);

/// What the check does with the profiles once the record is known.
struct ImportPlan {
  enum class Kind {
    nothing,        // not valid and no URL profile, or valid without address and no URL profile
    removeData,     // not valid: delete the "data" profile
    reapplyOnly,    // valid without address: re-apply the current profile quietly
    reapplyAndTest, // "data" is less than a day old: re-apply, then the delay test
    update,         // "data" is a day old or more: re-apply, move to `url` when it differs, download again
    create,         // no "data" profile: download `profile`, add it, make it current
  };
  Kind kind = Kind::nothing;
  std::string url;                       // the address from the record after the host move
  std::optional<models::Profile> profile;  // update: the stored one (with `url` when moved); create: the new one
  bool moved = false;                    // update: the stored URL differs from `url`
};

/// Decides the import. `nowMicros` is the current time.
ImportPlan planImport(bool valid, const models::SubscribeInfo& info, const std::vector<models::Profile>& profiles,
                      const std::optional<std::string>& panelHost, std::int64_t nowMicros);

/// The nodes the delay test after the import measures: every distinct member
/// name in order of first sighting, with the test URL of the first non-empty
/// group that names one.
struct DelayTargets {
  std::vector<std::string> names;
  std::optional<std::string> testUrl;
};
DelayTargets delayTargets(const std::vector<models::Group>& groups);

}  // namespace app::home
