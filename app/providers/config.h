#pragma once

// The notifiers of the stored settings: one per field of `Config`, each
// mirroring its changes into `config` of the global state before anyone
// hears of them. The profile list stores profiles under unique labels.

#include <optional>
#include <string>
#include <vector>

#include "app/common/reactive.h"
#include "app/models/config.h"
#include "app/state/global_state.h"

namespace app::providers {

/// A notifier of one field of `config`.
template <class T>
class ConfigField : public common::Notifier<T> {
 public:
  ConfigField(common::StateGraph& graph, state::GlobalState& global, T models::Config::* field)
      : common::Notifier<T>(
            graph, [&global, field] { return global.config.*field; },
            [&global, field](const T& v) { global.config.*field = v; }) {}

  /// Stores what `change` makes of the current value.
  template <class F>
  void updateState(F&& change) {
    this->update(std::forward<F>(change));
  }
};

/// The kernel overlay; a change function that gives none stores nothing.
class PatchKorvoConfig final : public ConfigField<models::KorvoConfig> {
 public:
  using ConfigField::ConfigField;
  template <class F>
  void updateState(F&& change) {
    std::optional<models::KorvoConfig> next = std::forward<F>(change)(value());
    if (next) setValue(std::move(*next));
  }
};

class Profiles final : public ConfigField<std::vector<models::Profile>> {
 public:
  using ConfigField::ConfigField;
  /// Replaces the profile with the same id (in its place) or appends it, under
  /// a label that no other profile uses.
  void setProfile(const models::Profile& profile);
  /// Removes every profile with `id`; always a new list.
  void deleteProfileById(const std::string& id);

 private:
  std::optional<std::string> getLabel(std::optional<std::string> label, const std::string& id) const;
};

/// Every settings notifier, named after its provider without the suffix.
struct ConfigNotifiers {
  ConfigNotifiers(common::StateGraph& graph, state::GlobalState& global);
  /// Reads every field again after `config` was replaced whole.
  void reload();

  using C = models::Config;
  ConfigField<models::AppSettingProps> appSetting;
  ConfigField<models::WindowProps> windowSetting;
  ConfigField<models::VpnProps> vpnSetting;
  ConfigField<models::NetworkProps> networkSetting;
  ConfigField<models::ThemeProps> themeSetting;
  PatchKorvoConfig patchKorvoConfig;
  Profiles profiles;
  ConfigField<std::optional<std::string>> currentProfileId;
  ConfigField<bool> overrideDns;
  ConfigField<std::vector<models::HotKeyAction>> hotKeyActions;
  ConfigField<std::optional<models::DAV>> appDAVSetting;
  ConfigField<models::ProxiesStyle> proxiesStyleSetting;
  ConfigField<models::ScriptProps> scriptState;
};

}  // namespace app::providers
