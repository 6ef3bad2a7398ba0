#pragma once

// The app's reactive state in one place: the graph, the runtime and settings
// notifiers over the global state, and the values derived from them.

#include <QObject>

#include <functional>

#include "app/common/reactive.h"
#include "app/providers/app.h"
#include "app/providers/config.h"
#include "app/providers/state.h"
#include "app/state/global_state.h"

namespace app::providers {

class AppProviders {
 public:
  /// Starts every notifier from `global`'s records; a record replaced whole
  /// there later is read again in one change.
  explicit AppProviders(state::GlobalState& global, std::function<bool()> hasMore = {});
  AppProviders(const AppProviders&) = delete;
  AppProviders& operator=(const AppProviders&) = delete;

  common::StateGraph graph;
  AppNotifiers app;
  ConfigNotifiers config;
  DerivedState state;

 private:
  QObject context_;
};

/// The process-wide providers over `state::globalState()`.
AppProviders& appProviders();

}  // namespace app::providers
