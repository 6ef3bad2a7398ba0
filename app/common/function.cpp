/*
 * Debounces and throttles calls by key, with one map entry per pending timer or open window.
 * Entries are erased when their timer fires or is cancelled, so a key's presence in the map is the
 * whole state.
 */
#include "app/common/function.h"

namespace app::common {

using enums::FunctionTag;

milliseconds functionTagDuration(FunctionTag tag) {
  switch (tag) {
    case FunctionTag::checkIp: return milliseconds(1200);
    case FunctionTag::updateDelay: return milliseconds(5000);
    case FunctionTag::renderPause: return milliseconds(5000);
    case FunctionTag::updateStatus: return milliseconds(300);
    case FunctionTag::logs: return milliseconds(300);
    default: return milliseconds(600);
  }
}

Debouncer::~Debouncer() {
  // The timer callbacks capture `this`, so none may outlive the object.
  for (auto& [tag, id] : timers_) scheduler_.cancel(id);
}

void Debouncer::call(FunctionTag tag, std::function<void()> fn, std::optional<milliseconds> duration) {
  // Each call restarts the wait: calls at 0 and 400 ms with the default delay run once, at 1000
  // ms.
  if (auto it = timers_.find(tag); it != timers_.end()) {
    scheduler_.cancel(it->second);
    timers_.erase(it);
  }
  timers_[tag] = scheduler_.start(duration.value_or(kDefaultDuration), [this, tag, fn = std::move(fn)]() {
    // Erased before the run, so `fn` may schedule the same key again without losing the new entry.
    timers_.erase(tag);
    fn();
  });
}

void Debouncer::cancel() {
  if (auto it = timers_.find(FunctionTag::handleWill); it != timers_.end()) {
    scheduler_.cancel(it->second);
    timers_.erase(it);
  }
}

Throttler::~Throttler() {
  for (auto& [tag, id] : windows_) scheduler_.cancel(id);
}

bool Throttler::call(FunctionTag tag, std::function<void()> fn, milliseconds duration, bool fire) {
  if (windows_.contains(tag)) return true;
  if (fire) {
    fn();
    windows_[tag] = scheduler_.start(duration, [this, tag]() { windows_.erase(tag); });
  } else {
    windows_[tag] = scheduler_.start(duration, [this, tag, fn = std::move(fn)]() {
      // The window stays open during `fn`, so a call it makes with the same key is dropped.
      fn();
      windows_.erase(tag);
    });
  }
  return false;
}

void Throttler::cancel() {
  if (auto it = windows_.find(FunctionTag::renderPause); it != windows_.end()) {
    scheduler_.cancel(it->second);
    windows_.erase(it);
  }
}

Debouncer& debouncer() {
  static Debouncer instance(appScheduler());
  return instance;
}

Throttler& throttler() {
  static Throttler instance(appScheduler());
  return instance;
}

}  // namespace app::common
