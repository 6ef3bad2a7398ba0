#pragma once

// Pending results on Qt futures: a completer that completes at most once, and
// a time limit that puts a fallback value in place of a late result.

#include <QFuture>
#include <QPromise>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "app/common/scheduler.h"

namespace app::common {

/// The producing side of one pending result. Copies share the result; the
/// first completion wins and later ones change nothing, from any thread.
/// When the last copy goes without completing, the future is cancelled.
template <class T>
class Completer {
 public:
  Completer() : state_(std::make_shared<State>()) { state_->promise.start(); }

  QFuture<T> future() const { return state_->promise.future(); }
  bool isCompleted() const { return state_->done.load(); }

  /// Completes with `value`; false when it was completed already.
  bool complete(T value) {
    if (state_->done.exchange(true)) return false;
    state_->promise.addResult(std::move(value));
    state_->promise.finish();
    return true;
  }
  /// Completes with a failure that the future rethrows; false when completed already.
  bool completeError(std::exception_ptr error) {
    if (state_->done.exchange(true)) return false;
    state_->promise.setException(std::move(error));
    state_->promise.finish();
    return true;
  }

 private:
  struct State {
    QPromise<T> promise;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

/// Completes `completer` with the empty value (none for optional and JSON
/// values) unless it has completed already.
template <class T>
void safeCompleter(Completer<T>& completer) {
  completer.complete(T{});
}

inline constexpr std::chrono::milliseconds kDefaultTimeout{180000};
/// How long after the limit the afterwards function runs.
inline constexpr std::chrono::milliseconds kAfterTimeoutDelay{300};

/// `source`'s result when it comes within `limit`, else what `onTimeout` gives
/// (the empty value when there is none); a failure of `source` within the limit
/// is passed on, a cancelled `source` waits for the limit. `after` runs
/// `limit` + 300 ms after the call whether the result came in time or not; it
/// is the place to drop what the caller keeps for the pending call.
template <class T>
QFuture<T> withTimeout(QFuture<T> source, std::function<T()> onTimeout, std::function<void()> after = {},
                       std::chrono::milliseconds limit = kDefaultTimeout, Scheduler& scheduler = appScheduler()) {
  Completer<T> done;
  // The continuation runs where `source` completes; the completer makes that safe.
  source.then([done](QFuture<T> f) mutable {
    try {
      done.complete(f.result());
    } catch (...) {
      done.completeError(std::current_exception());
    }
  });
  scheduler.start(limit, [done, onTimeout = std::move(onTimeout)]() mutable {
    if (!done.isCompleted()) done.complete(onTimeout ? onTimeout() : T{});
  });
  if (after) scheduler.start(limit + kAfterTimeoutDelay, std::move(after));
  return done.future();
}

}  // namespace app::common
