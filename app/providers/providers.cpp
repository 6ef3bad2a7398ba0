/*
 * Joins the graph, notifiers and derived values over one global state; a whole replaced record
 * reloads only its own notifiers.
 */
#include "app/providers/providers.h"

namespace app::providers {

AppProviders::AppProviders(state::GlobalState& global, std::function<bool()> hasMore)
    : app(graph, global), config(graph, global), state(graph, app, config, std::move(hasMore)) {
  QObject::connect(&global, &state::GlobalState::configReplaced, &context_,
                   [this] { graph.batch([this] { config.reload(); }); });
  QObject::connect(&global, &state::GlobalState::appStateReplaced, &context_,
                   [this] { graph.batch([this] { app.reload(); }); });
}

AppProviders& appProviders() {
  // Created on first use and never deleted, so references stay valid through static destruction.
  static AppProviders* instance = new AppProviders(state::globalState());
  return *instance;
}

}  // namespace app::providers
