#pragma once

// Which node a group name finally stands for, and the order in which the
// members of every group are shown. Pure functions of their arguments, so
// they can run on a worker.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/enum/enum.h"
#include "app/models/core.h"
#include "app/models/korvo_config.h"

namespace app::common {

/// Test URL to node name to delay (none: no usable result).
using DelayMap = std::map<std::string, std::map<std::string, std::optional<std::int64_t>>>;

/// Where a name leads through the groups' current choices.
struct SelectedProxyState {
  std::string proxyName;
  bool group = false;                  // true for every non-empty starting name
  std::optional<std::string> testUrl;  // of the last group whose member was followed

  bool operator==(const SelectedProxyState&) const = default;
};

/// Follows `name` through nested groups and their choices (the selected map's
/// entry, or the engine's `now`) to the node or group reached; a chain that
/// comes back to a name already passed stops there.
SelectedProxyState computeRealSelectedProxyState(const std::string& name, const std::vector<models::Group>& groups,
                                                 const models::StringMap& selectedMap);

/// The sort key of `name`: its delay under the test URL of the last group on
/// its way (else `testUrl`), 0 when there is none.
models::DelayState computeProxyDelayState(const DelayMap& delayMap, const std::vector<models::Group>& groups,
                                          const std::string& name, const models::StringMap& selectedMap,
                                          const std::string& testUrl);

/// A copy of every group with its members ordered by `sortType`.
std::vector<models::Group> computeSort(const std::string& defaultTestUrl, const DelayMap& delayMap,
                                       const std::vector<models::Group>& groups,
                                       const models::StringMap& selectedMap, enums::ProxiesSortType sortType);

}  // namespace app::common
