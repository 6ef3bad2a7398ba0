#pragma once

// Engine events into app state: the manager queues every event of the link
// and hands it, decoded, to its listeners in order; the app's one listener
// keeps log lines and connections, stores delays, refreshes providers and
// groups, and handles the end of the link.

#include <QObject>

#include <functional>
#include <string>
#include <vector>

#include "app/models/core.h"

namespace app::common {
class Debouncer;
}
namespace app::providers {
class AppProviders;
}
namespace app::state {
class GlobalState;
}

namespace app::core {

class CoreController;

class CoreEventListener {
 public:
  virtual ~CoreEventListener() = default;
  virtual void onLog(const models::Log& log) = 0;
  virtual void onDelay(const models::Delay& delay) = 0;
  virtual void onRequest(const models::TrackerInfo& info) = 0;
  virtual void onLoaded(const std::string& providerName) = 0;
  virtual void onCrash(const std::string& message) = 0;
};

class CoreEventManager final : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  /// Queues the event; it is handed out later on the event loop.
  void sendEvent(const models::CoreEvent& event);
  void addListener(CoreEventListener* listener) { listeners_.push_back(listener); }
  /// Removes one occurrence.
  void removeListener(CoreEventListener* listener);

 private:
  void dispatch(const models::CoreEvent& event);
  std::vector<CoreEventListener*> listeners_;
};

/// What the app's listener reaches.
struct CoreEventEffects {
  providers::AppProviders* providers = nullptr;
  state::GlobalState* global = nullptr;
  CoreController* controller = nullptr;
  common::Debouncer* debouncer = nullptr;
  /// Whether the app is visible and receiving input.
  std::function<bool()> isForeground;
  /// The refresh of the group list.
  std::function<void()> updateGroups;
  /// Ends a running proxy as a stop does (system proxy and DNS restored, run
  /// time stopped), once the engine it ran on is gone.
  std::function<void()> endRun;
};

/// The app's listener of engine events; it also switches the engine's log
/// stream with the `openLogs` setting (at once, and on every change).
class CoreStateListener final : public QObject, public CoreEventListener {
  Q_OBJECT

 public:
  /// Lines of error level with one of these texts show no notice.
  static constexpr const char* kQuietErrors[] = {"failed to get the second response", "context deadline exceeded"};

  CoreStateListener(CoreEventManager& manager, CoreEventEffects effects, QObject* parent = nullptr);
  ~CoreStateListener() override;

  void onLog(const models::Log& log) override;
  void onDelay(const models::Delay& delay) override;
  void onRequest(const models::TrackerInfo& info) override;
  void onLoaded(const std::string& providerName) override;
  void onCrash(const std::string& message) override;
  /// The group refresh, debounced under `updateGroups`.
  void updateGroupsDebounce();

 private:
  void syncLogStream();

  CoreEventManager& manager_;
  CoreEventEffects effects_;
  std::optional<bool> openLogs_;
};

}  // namespace app::core
