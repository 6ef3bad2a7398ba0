#pragma once

// Saves the settings 600 ms after the last change of a burst: every change
// of a settings notifier changes the derived `configState`, and each unequal
// new value asks for one debounced save of `config` of the global state.

#include <QObject>

#include "app/common/function.h"
#include "app/common/preferences.h"
#include "app/providers/state.h"
#include "app/state/global_state.h"

namespace app::providers {

class PreferencesSaver {
 public:
  PreferencesSaver(DerivedState& state, state::GlobalState& global, common::Debouncer& debouncer,
                   common::Preferences& preferences);
  PreferencesSaver(const PreferencesSaver&) = delete;
  PreferencesSaver& operator=(const PreferencesSaver&) = delete;

  /// Writes `config` of the global state under "config" now; logs "save preferences".
  common::PreferenceWrite savePreferences();
  /// The same, 600 ms after the last request.
  void savePreferencesDebounce();

 private:
  state::GlobalState& global_;
  common::Debouncer& debouncer_;
  common::Preferences& preferences_;
  QObject context_;
};

}  // namespace app::providers
