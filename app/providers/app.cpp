/*
 * Implements the delay and provider updates and wires the runtime notifiers to their fields of the
 * global app state. An update edits a copy of the current value and hands it to setValue, so
 * listeners never see a half-made change. The layout values form a chain: the size gives the
 * width, the width the view mode, and the mode the mobile flag.
 */
#include "app/providers/app.h"

#include <algorithm>

#include <cmath>

namespace app::providers {

void DelayDataSource::setDelay(const models::Delay& delay) {
  // The measured figure is stored as it is: a scaled 1 ms would become 0,
  // which reads as "testing" everywhere a delay is shown.
  const std::optional<std::int64_t>& v = delay.value;
  const auto* inner = value().find(delay.url);
  const std::optional<std::int64_t>* current = inner ? inner->find(delay.name) : nullptr;
  // Storing none for a name without an entry ends here too, so it creates neither the entry nor a
  // map for its URL.
  if ((current ? *current : std::nullopt) == v) return;  // an absent entry counts as none
  models::DelayMap next = value();
  common::OrderedMap<std::string, std::optional<std::int64_t>> byName;
  // inner points into the value still held by the notifier, so the other names are copied out
  // before setValue replaces that value.
  if (inner) byName = *inner;
  byName.set(delay.name, v);
  next.set(delay.url, std::move(byName));
  setValue(std::move(next));
}

void DelayDataSource::setDelays(const std::vector<models::Delay>& delays) {
  // Each test URL's map is copied once and set in place, whatever the number of results.
  using ByName = common::OrderedMap<std::string, std::optional<std::int64_t>>;
  // Holds one working map per distinct URL, in the order the URLs first appear.
  std::vector<std::pair<std::string, ByName>> work;
  bool changed = false;
  for (const models::Delay& delay : delays) {
    auto it = std::find_if(work.begin(), work.end(), [&](const auto& w) { return w.first == delay.url; });
    if (it == work.end()) {
      const ByName* stored = value().find(delay.url);
      work.emplace_back(delay.url, stored ? *stored : ByName{});
      it = std::prev(work.end());
    }
    // The comparison is with the working copy, so a repeated name is judged against the result
    // before it in the batch: with 7 stored, 5 and then 7 are both set, and the last one stands.
    const std::optional<std::int64_t>* current = it->second.find(delay.name);
    if ((current ? *current : std::nullopt) == delay.value) continue;
    it->second.set(delay.name, delay.value);
    changed = true;
  }
  if (!changed) return;
  models::DelayMap next = value();
  for (auto& [url, byName] : work) next.set(url, std::move(byName));
  setValue(std::move(next));
}

void Providers::setProvider(const std::optional<models::ExternalProvider>& provider) {
  if (!provider) return;
  std::vector<models::ExternalProvider> next = value();
  for (auto& p : next) {
    if (p.name == provider->name) {
      p = *provider;
      setValue(std::move(next));
      // Leaving at once is required: next has been moved from, and p refers into it. Only the
      // first provider with the name is replaced.
      return;
    }
  }
}

enums::ViewMode viewModeOf(double width) {
  // Both limits are inclusive: 600 is mobile, 600.5 and 840 are laptop, 840.5 is desktop. The
  // second test relies on the first having returned.
  if (width <= 600) return enums::ViewMode::mobile;
  if (width <= 840) return enums::ViewMode::laptop;
  return enums::ViewMode::desktop;  // also NaN, for which both tests above are false
}

// Members are built in the order the header declares them, whatever the order here, so a computed
// value must stay declared after the node it reads. The lambdas keep this, which ties them to the
// object's address.
AppNotifiers::AppNotifiers(StateGraph& graph, state::GlobalState& global)
    : init(graph, global, &S::isInit),
      backBlock(graph, global, &S::backBlock),
      currentPageLabel(graph, global, &S::pageLabel),
      sortNum(graph, global, &S::sortNum),
      viewSize(graph, global, &S::viewSize),
      sideWidth(graph, global, &S::sideWidth),
      delayDataSource(graph, global, &S::delayMap),
      groups(graph, global, &S::groups),
      checkIpNum(graph, global, &S::checkIpNum),
      systemBrightness(graph, global, &S::brightness),
      runTime(graph, global, &S::runTime),
      providers(graph, global, &S::providers),
      localIp(graph, global, &S::localIp),
      requests(graph, global, &S::requests),
      version(graph, global, &S::version),
      logs(graph, global, &S::logs),
      traffics(graph, global, &S::traffics),
      totalTraffic(graph, global, &S::totalTraffic),
      realTunEnable(graph, global, &S::realTunEnable),
      loading(graph, global, &S::loading),
      queryMap(graph, global, &S::queryMap),
      coreStatus(graph, global, &S::coreStatus),
      viewWidth(graph, {&viewSize}, [this] { return viewSize.value().width; }),
      viewMode(graph, {&viewWidth}, [this] { return viewModeOf(viewWidth.value()); }),
      isMobileView(graph, {&viewMode}, [this] { return viewMode.value() == enums::ViewMode::mobile; }),
      query([this, &graph](const enums::QueryTag& tag) {
        // The tag is captured by value because the inner function outlives this call. Each query
        // depends on the whole map, not on its own entry alone.
        return std::make_unique<common::Computed<std::string>>(graph, std::vector<common::StateNode*>{&queryMap},
                                                               [this, tag] {
                                                                 const std::string* t = queryMap.value().find(tag);
                                                                 return t ? *t : std::string();
                                                               });
      }) {}

// A new stored field needs its line here as well. The computed values have none, since they are
// derived from the fields listed.
void AppNotifiers::reload() {
  init.reload();
  backBlock.reload();
  currentPageLabel.reload();
  sortNum.reload();
  viewSize.reload();
  sideWidth.reload();
  delayDataSource.reload();
  groups.reload();
  checkIpNum.reload();
  systemBrightness.reload();
  runTime.reload();
  providers.reload();
  localIp.reload();
  requests.reload();
  version.reload();
  logs.reload();
  traffics.reload();
  totalTraffic.reload();
  realTunEnable.reload();
  loading.reload();
  queryMap.reload();
  coreStatus.reload();
}

}  // namespace app::providers
