/*
 * Moves engine events into application state in two stages. A queued call brings a copy of the
 * event to the manager's thread, where its JSON is decoded by type and given to the matching
 * listener callback. The state listener works through the pointers and functions in its effects;
 * they may be null, so callbacks check the ones they use. Delays and loaded providers meet in one
 * debounced group refresh.
 */
#include "app/core/event.h"

#include <QFuture>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/common/function.h"
#include "app/common/print.h"
#include "app/common/utils.h"
#include "app/core/controller.h"
#include "app/providers/providers.h"
#include "app/state/global_state.h"

namespace app::core {
namespace {

using enums::CoreEventType;

template <class T>
T decodeOrThrow(const nlohmann::ordered_json& json) {
  auto r = T::fromJson(json);
  if (!r) throw std::runtime_error(r.error().toString());
  return std::move(*r);
}

std::string textOf(const nlohmann::ordered_json& json) {
  if (!json.is_string()) throw std::runtime_error("expected a text");
  return json.get<std::string>();
}

}  // namespace

void CoreEventManager::sendEvent(const models::CoreEvent& event) {
  // The lambda holds its own event because the caller's may be gone when the queue runs.
  QMetaObject::invokeMethod(this, [this, event] { dispatch(event); }, Qt::QueuedConnection);
}

void CoreEventManager::removeListener(CoreEventListener* listener) {
  if (auto it = std::find(listeners_.begin(), listeners_.end(), listener); it != listeners_.end()) {
    listeners_.erase(it);
  }
}

void CoreEventManager::dispatch(const models::CoreEvent& event) {
  const auto data = event.data.value();
  // Iterates over a copy, since a callback that adds or removes a listener would invalidate
  // iterators into listeners_.
  const auto listeners = listeners_;
  // The try surrounds the loop, so the first throw also ends delivery to the listeners that
  // follow.
  try {
    for (CoreEventListener* l : listeners) {
      switch (event.type) {
        case CoreEventType::log: l->onLog(decodeOrThrow<models::Log>(data)); break;
        case CoreEventType::delay: l->onDelay(decodeOrThrow<models::Delay>(data)); break;
        case CoreEventType::request: l->onRequest(decodeOrThrow<models::TrackerInfo>(data)); break;
        case CoreEventType::loaded: l->onLoaded(textOf(data)); break;
        case CoreEventType::crash: l->onCrash(textOf(data)); break;
      }
    }
  } catch (const std::exception& e) {
    common::commonPrint().log(std::string("engine event ") + std::string(enums::memberName(event.type)) +
                                  " dropped: " + e.what(),
                              enums::LogLevel::error);
  }
}

CoreStateListener::CoreStateListener(CoreEventManager& manager, CoreEventEffects effects, QObject* parent)
    : QObject(parent), manager_(manager), effects_(std::move(effects)) {
  manager_.addListener(this);
  if (effects_.providers) {
    connect(&effects_.providers->config.appSetting, &common::StateNode::changed, this,
            &CoreStateListener::syncLogStream);
  }
  syncLogStream();
}

CoreStateListener::~CoreStateListener() { manager_.removeListener(this); }

void CoreStateListener::syncLogStream() {
  if (!effects_.global || !effects_.controller) return;
  const bool open = effects_.global->config.appSetting.openLogs;
  // openLogs_ starts empty, which equals neither true nor false, so the first call sends a start
  // or stop even when the setting is false. Later changes to other settings stop here.
  if (openLogs_ == open) return;
  openLogs_ = open;
  if (open) {
    effects_.controller->startLog();
  } else {
    effects_.controller->stopLog();
  }
}

void CoreStateListener::onLog(const models::Log& log) {
  models::Log masked = log;
  masked.payload = common::utils().filterSensitiveDomains(log.payload);
  // Stored before the quiet check, so a quiet error still reaches the log list.
  if (effects_.providers) effects_.providers->app.logs.addLog(masked);
  if (masked.logLevel != enums::LogLevel::error || !effects_.global) return;
  for (const char* quiet : kQuietErrors) {
    if (masked.payload.find(quiet) != std::string::npos) return;
  }
  effects_.global->showNotifier(masked.payload);
}

void CoreStateListener::onDelay(const models::Delay& delay) {
  if (effects_.providers) effects_.providers->app.delayDataSource.setDelay(delay);
  if (effects_.debouncer) {
    // Two debounces in a row: once delays pause for the updateDelay time, the updateGroups wait
    // begins. With 5 s and 600 ms the refresh comes 5.6 s after the last delay.
    effects_.debouncer->call(enums::FunctionTag::updateDelay, [this] { updateGroupsDebounce(); },
                             common::functionTagDuration(enums::FunctionTag::updateDelay));
  }
}

void CoreStateListener::updateGroupsDebounce() {
  if (!effects_.debouncer || !effects_.updateGroups) return;
  effects_.debouncer->call(enums::FunctionTag::updateGroups, effects_.updateGroups);
}

void CoreStateListener::onRequest(const models::TrackerInfo& info) {
  if (effects_.providers) effects_.providers->app.requests.addRequest(info);
}

void CoreStateListener::onLoaded(const std::string& providerName) {
  if (!effects_.controller) return;
  // Both outcomes ask for the refresh, so a failed lookup still updates the groups.
  effects_.controller->getExternalProvider(providerName)
      .then(this,
            [this](const std::optional<models::ExternalProvider>& provider) {
              if (effects_.providers) effects_.providers->app.providers.setProvider(provider);
              updateGroupsDebounce();
            })
      .onFailed(this, [this] { updateGroupsDebounce(); });
}

void CoreStateListener::onCrash(const std::string& message) {
  if (!effects_.global) return;
  // With no isForeground function the app counts as in the foreground. The restart flag is read
  // before it is cleared below, so setting it once silences one crash.
  if (!effects_.global->isRestartingCore && (!effects_.isForeground || effects_.isForeground())) {
    effects_.global->showNotifier(message);
  }
  effects_.global->isRestartingCore = false;
  if (!effects_.providers) return;
  auto& status = effects_.providers->app.coreStatus;
  // A repeated crash finds the status already disconnected and returns, so shutdown and endRun run
  // once per connection.
  if (status.value() != enums::CoreStatus::connected) return;
  status.setValue(enums::CoreStatus::disconnected);
  if (effects_.controller) effects_.controller->shutdown();
  // Nothing listens on the mixed port any more: a run shown as going on
  // would leave the system pointed at a dead port.
  if (effects_.endRun) effects_.endRun();
}

}  // namespace app::core
