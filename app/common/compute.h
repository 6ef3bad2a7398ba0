#pragma once

// Which node a group name finally stands for, and the order in which the
// members of every group are shown. Pure functions of their arguments, so
// they can run on a worker.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/enum/enum.h"
#include "app/models/app.h"
#include "app/models/core.h"
#include "app/models/korvo_config.h"
#include "app/models/selector.h"

namespace app::common {

using models::DelayMap;
using models::SelectedProxyState;

/// Follows `name` through nested groups and their choices (the selected map's
/// entry, or the engine's `now`) to the node or group reached; `group` is true
/// for every non-empty name, `testUrl` that of the last group followed. A chain
/// that comes back to a name already passed stops there.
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
