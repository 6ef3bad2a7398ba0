#pragma once
// The account figures a subscription server reports in the response header
// "subscription-userinfo" ("upload=1; download=2; total=3; expire=4").

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/error.h"

namespace zentra::adapter::provider {

struct SubscriptionInfo {
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
  std::int64_t Total = 0;
  std::int64_t Expire = 0;
  nlohmann::ordered_json ToJSON() const;
};

/// Reads the header text; items that do not parse are skipped with a warning.
SubscriptionInfo NewSubscriptionInfo(std::string_view header);

/// A decimal integer, else a decimal number truncated toward zero; otherwise
/// "failed to parse value '%s'".
Result<std::int64_t> ParseSubscriptionValue(std::string_view text);

}  // namespace zentra::adapter::provider
