/*
 * Edits the profile list and binds every settings notifier to its field of `config`. Edits build a
 * fresh vector from `value()` and hand it whole to `setValue`, so the current list is never
 * changed in place.
 */
#include "app/providers/config.h"

#include <algorithm>

#include "app/common/utils.h"

namespace app::providers {

// The profile's own `id` is skipped, so storing it again under its present label keeps that label.
// A null label is tested as the id would be, and stays null when free; only a clash turns it into
// text, as "id7" becoming "id7(1)".
std::optional<std::string> Profiles::getLabel(std::optional<std::string> label, const std::string& id) const {
  // Each round raises the counter of the wanted text until no other profile has it.
  for (;;) {
    const std::string wanted = label.value_or(id);
    const bool taken = std::ranges::any_of(value(), [&](const models::Profile& p) {
      return p.id != id && p.label == wanted;
    });
    if (!taken) return label;
    label = common::utils().getOverwriteLabel(wanted);
  }
}

void Profiles::setProfile(const models::Profile& profile) {
  std::vector<models::Profile> next = value();
  models::Profile stored = profile;
  stored.label = getLabel(profile.label, profile.id);
  auto it = std::ranges::find_if(next, [&](const models::Profile& p) { return p.id == profile.id; });
  if (it == next.end()) {
    next.push_back(std::move(stored));
  } else {
    *it = std::move(stored);
  }
  setValue(std::move(next));
}

void Profiles::deleteProfileById(const std::string& id) {
  std::vector<models::Profile> next;
  for (const auto& p : value()) {
    if (p.id != id) next.push_back(p);
  }
  setValue(std::move(next));
}

// The getters and setters built here hold `global` by reference, so it must outlive these
// notifiers.
ConfigNotifiers::ConfigNotifiers(common::StateGraph& graph, state::GlobalState& global)
    : appSetting(graph, global, &C::appSetting),
      windowSetting(graph, global, &C::windowProps),
      vpnSetting(graph, global, &C::vpnProps),
      networkSetting(graph, global, &C::networkProps),
      themeSetting(graph, global, &C::themeProps),
      patchKorvoConfig(graph, global, &C::patchKorvoConfig),
      profiles(graph, global, &C::profiles),
      currentProfileId(graph, global, &C::currentProfileId),
      overrideDns(graph, global, &C::overrideDns),
      hotKeyActions(graph, global, &C::hotKeyActions),
      appDAVSetting(graph, global, &C::dav),
      proxiesStyleSetting(graph, global, &C::proxiesStyle),
      scriptState(graph, global, &C::scriptProps) {}

// A notifier added to the struct needs its line here too, or it keeps the old value after `config`
// is replaced.
void ConfigNotifiers::reload() {
  appSetting.reload();
  windowSetting.reload();
  vpnSetting.reload();
  networkSetting.reload();
  themeSetting.reload();
  patchKorvoConfig.reload();
  profiles.reload();
  currentProfileId.reload();
  overrideDns.reload();
  hotKeyActions.reload();
  appDAVSetting.reload();
  proxiesStyleSetting.reload();
  scriptState.reload();
}

}  // namespace app::providers
