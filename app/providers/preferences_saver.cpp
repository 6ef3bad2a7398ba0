#include "app/providers/preferences_saver.h"

#include <QPointer>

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
  // The debouncer outlives the saver; a save due after the saver went does nothing.
  debouncer_.call(enums::FunctionTag::savePreferences, [this, alive = QPointer<QObject>(&context_)] {
    if (!alive) return;
    if (auto r = savePreferences(); !r) {
      common::commonPrint().log("cannot save preferences: " + r.error(), enums::LogLevel::error);
    }
  });
}

}  // namespace app::providers
