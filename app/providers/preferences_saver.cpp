#include "app/providers/preferences_saver.h"

#include "app/common/print.h"

namespace app::providers {

PreferencesSaver::PreferencesSaver(DerivedState& state, state::GlobalState& global, common::Debouncer& debouncer,
                                   common::Preferences& preferences)
    : global_(global), debouncer_(debouncer), preferences_(preferences) {
  QObject::connect(&state.configState, &common::StateNode::changed, &context_, [this] { savePreferencesDebounce(); });
}

common::PreferenceWrite PreferencesSaver::savePreferences() {
  common::commonPrint().log("save preferences");
  // The record in force, not the derived copy: every change reaches it first.
  auto written = preferences_.saveConfig(global_.config);
  if (written) global_.configUnreadable = false;
  return written;
}

void PreferencesSaver::savePreferencesDebounce() {
  debouncer_.call(enums::FunctionTag::savePreferences, [this] {
    if (auto r = savePreferences(); !r) {
      common::commonPrint().log("cannot save preferences: " + r.error(), enums::LogLevel::error);
    }
  });
}

}  // namespace app::providers
