/*
 * Resolves a proxy name through nested groups to what it finally stands for, looks up the delay of
 * that result, and uses it as the key when sorting by delay. Each function builds on the one
 * before it, and the inputs are only read: sorting works on copies.
 */
#include "app/common/compute.h"

#include <algorithm>
#include <set>

namespace app::common {

SelectedProxyState computeRealSelectedProxyState(const std::string& name, const std::vector<models::Group>& groups,
                                                 const models::StringMap& selectedMap) {
  SelectedProxyState state{name, false, std::nullopt};
  if (state.proxyName.empty()) return state;
  state.group = true;
  // Every round adds a new name or returns, so the walk ends even on circular choices. If A
  // chooses B and B chooses node N, the result is N with B's test URL.
  std::set<std::string> passed;
  for (;;) {
    // A name seen before means the stored choices form a loop; stop where we are.
    if (!passed.insert(state.proxyName).second) return state;
    const models::Group* group = models::getGroup(groups, state.proxyName);
    if (group == nullptr) return state;
    // Without a stored choice the group gets an empty string and decides for itself.
    const std::string* stored = selectedMap.find(state.proxyName);
    const std::string chosen = group->getCurrentSelectedName(stored != nullptr ? *stored : std::string());
    if (chosen.empty()) return state;
    state.proxyName = chosen;
    // Overwritten at each step, even by a missing value: an inner group without a URL discards the
    // outer one's, and the caller's fallback then applies.
    state.testUrl = group->testUrl;
  }
}

models::DelayState computeProxyDelayState(const DelayMap& delayMap, const std::vector<models::Group>& groups,
                                          const std::string& name, const models::StringMap& selectedMap,
                                          const std::string& testUrl) {
  const SelectedProxyState state = computeRealSelectedProxyState(name, groups, selectedMap);
  const std::string& url = state.testUrl && !state.testUrl->empty() ? *state.testUrl : testUrl;
  std::int64_t delay = 0;
  // An unknown URL, an unmeasured name and an entry without a value all end as delay 0.
  if (const auto* byName = delayMap.find(url)) {
    if (const auto* entry = byName->find(state.proxyName)) delay = entry->value_or(0);
  }
  return {delay, state.group};
}

std::vector<models::Group> computeSort(const std::string& defaultTestUrl, const DelayMap& delayMap,
                                       const std::vector<models::Group>& groups,
                                       const models::StringMap& selectedMap, enums::ProxiesSortType sortType) {
  std::vector<models::Group> out;
  out.reserve(groups.size());
  for (const models::Group& group : groups) {
    models::Group copy = group;
    switch (sortType) {
      case enums::ProxiesSortType::none: break;
      case enums::ProxiesSortType::name:
        // Compares names byte by byte, so with ASCII names "Z" comes before "a". The order of
        // equal names is not guaranteed.
        std::ranges::sort(copy.all, [](const models::Proxy& a, const models::Proxy& b) { return a.name < b.name; });
        break;
      case enums::ProxiesSortType::delay: {
        const std::string& url = group.testUrl && !group.testUrl->empty() ? *group.testUrl : defaultTestUrl;
        // Each member's key once, instead of resolving its chain at every comparison.
        std::vector<std::pair<models::DelayState, models::Proxy>> keyed;
        keyed.reserve(copy.all.size());
        for (models::Proxy& p : copy.all) {
          // std::move is only a cast, so p.name is still intact when the key is computed; the
          // proxy is moved once both arguments are ready. Chains are resolved in `groups`, which
          // the emptied members of `copy` don't affect.
          keyed.emplace_back(computeProxyDelayState(delayMap, groups, p.name, selectedMap, url), std::move(p));
        }
        // Stable, so members with equal keys keep the order they had in the group.
        std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) { return a.first.compareTo(b.first) < 0; });
        copy.all.clear();
        for (auto& [key, p] : keyed) copy.all.push_back(std::move(p));
        break;
      }
    }
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace app::common
