#pragma once

// A proxy profile and the app's bookkeeping about it.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/common/base/datetime.h"
#include "app/common/base/ordered_map.h"
#include "app/common/base/ordered_set.h"
#include "app/enum/enum.h"
#include "app/models/json_error.h"
#include "app/models/korvo_config.h"

namespace app::models {

/// Upload, download, total and expiry figures of a subscription; all 0 is the empty one.
struct SubscriptionInfo {
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t total = 0;
  std::int64_t expire = 0;

  APP_MODELS_RECORD(SubscriptionInfo);
};

/// The kind of a profile's rule override with its two rule lists.
struct OverrideRule {
  enums::OverrideRuleType type = enums::OverrideRuleType::added;
  std::vector<Rule> overrideRules;
  std::vector<Rule> addedRules;

  APP_MODELS_RECORD(OverrideRule);
};

/// The per-profile switch and rules that override the profile's own rules.
struct OverrideData {
  bool enable = false;
  OverrideRule rule;

  APP_MODELS_RECORD(OverrideData);
  /// The rule lines in force: none when off, else the values of the active list in order.
  std::vector<std::string> runningRule() const;
};

/// One proxy profile: a YAML file named after `id` in the profiles directory.
struct Profile {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> currentGroupName;
  std::string url;  // empty for a profile without a download address
  std::optional<common::DateTime> lastUpdateDate;
  std::chrono::microseconds autoUpdateDuration{0};
  std::optional<SubscriptionInfo> subscriptionInfo;
  bool autoUpdate = true;
  StringMap selectedMap;                     // group name to chosen node
  common::OrderedSet<std::string> unfoldSet;  // expanded groups
  OverrideData overrideData;

  APP_MODELS_RECORD(Profile);
  /// url when `url` is not empty, else file.
  enums::ProfileType type() const;
  /// True when the automatic pass should refresh it at `now`.
  bool needsAutoUpdate(const common::DateTime& now) const;
};

}  // namespace app::models
