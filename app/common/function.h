#pragma once

// Collapsing bursts of calls (debouncer), running at most once per window
// (throttler), and repeating a task while its result asks for it (retry).

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "app/common/base/result.h"
#include "app/common/scheduler.h"
#include "app/enum/enum.h"

namespace app::common {

using std::chrono::milliseconds;

/// The delay callers give for each key: checkIp 1200 ms, updateDelay 5 s,
/// updateStatus 300 ms, renderPause 5 s, logs 300 ms, every other key 600 ms.
milliseconds functionTagDuration(enums::FunctionTag tag);

/// Runs a function only once calls with the same key have stopped for a while.
class Debouncer {
 public:
  static constexpr milliseconds kDefaultDuration{600};

  explicit Debouncer(Scheduler& scheduler) : scheduler_(scheduler) {}
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  /// Replaces the key's pending run with `fn`, due `duration` (600 ms when none) from now.
  /// Arguments travel in the function's captures.
  void call(enums::FunctionTag tag, std::function<void()> fn, std::optional<milliseconds> duration = std::nullopt);
  /// Drops the pending run of `handleWill`, the only key the app cancels.
  void cancel();
  /// Whether a run of `tag` is scheduled.
  bool isPending(enums::FunctionTag tag) const { return timers_.contains(tag); }

 private:
  Scheduler& scheduler_;
  std::map<enums::FunctionTag, Scheduler::TimerId> timers_;
};

/// Runs a function at most once per window of time for a key.
class Throttler {
 public:
  static constexpr milliseconds kDefaultDuration{600};

  explicit Throttler(Scheduler& scheduler) : scheduler_(scheduler) {}
  ~Throttler();
  Throttler(const Throttler&) = delete;
  Throttler& operator=(const Throttler&) = delete;

  /// True when the call is dropped because the key's window is open. Otherwise
  /// opens a window of `duration` and returns false: with `fire` the function
  /// runs now and nothing at the window's end, without it the function runs at the end.
  bool call(enums::FunctionTag tag, std::function<void()> fn, milliseconds duration = kDefaultDuration,
            bool fire = false);
  /// Closes the window of `renderPause`, so that a run still due at its end does not happen.
  void cancel();
  bool isOpen(enums::FunctionTag tag) const { return windows_.contains(tag); }

 private:
  Scheduler& scheduler_;
  std::map<enums::FunctionTag, Scheduler::TimerId> windows_;
};

/// The process-wide debouncer and throttler on the app's event loop.
Debouncer& debouncer();
Throttler& throttler();

/// The failure of `retry` when every attempt asked for another.
inline constexpr const char* kRetryError = "retry error";
inline constexpr int kRetryAttempts = 3;

/// Runs `task` (returning `Result<T>`) up to 3 times and
/// gives the first result for which `again` is false; fails with "retry error"
/// when all 3 ask for another. A failed attempt ends it at once with that error.
template <class Task, class Again>
auto retry(Task&& task, Again&& again) -> std::invoke_result_t<Task&> {
  using Result = std::invoke_result_t<Task&>;
  for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
    Result result = task();
    if (!result.has_value()) return result;
    if (!again(*result)) return result;
  }
  return Result(fail(kRetryError));
}

}  // namespace app::common
