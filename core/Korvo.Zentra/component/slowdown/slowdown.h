#pragma once
// Slows a run of failing calls down: after more than ten consecutive failures
// every further call first waits a growing time.

#include <atomic>
#include <cstdint>
#include <optional>

#include "common/coro/asio.h"
#include "common/errors/error.h"
#include "component/slowdown/backoff.h"
#include "context/context.h"

namespace zentra::component::slowdown {

class SlowDown {
 public:
  explicit SlowDown(const Backoff& backoff) : backoff_(backoff) {}

  /// Waits the backoff's next `Duration`, or less when `ctx` ends first; then the
  /// context's error, if it has ended.
  Task<std::optional<Error>> Wait(const context::Context& ctx);

  Backoff& backoff() { return backoff_; }
  std::int64_t ErrTimes() const { return err_times_.load(); }

  /// Counts the outcome of one call made through `Do`.
  void Record(bool ok) {
    if (ok) {
      err_times_.store(0);
      backoff_.Reset();
    } else {
      err_times_.fetch_add(1);
    }
  }

 private:
  std::atomic<std::int64_t> err_times_{0};
  Backoff backoff_;
};

/// A slow-down with waits from 10 ms doubling up to 1 s, with jitter.
SlowDown New();

/// Runs `action` (a coroutine giving a `Result<T>`), first waiting when more
/// than ten calls in a row have failed; an end of `ctx` during that wait is
/// returned without running the action.
template <class T, class F>
Task<Result<T>> Do(SlowDown& sd, const context::Context& ctx, F& action) {
  if (sd.ErrTimes() > 10) {
    if (auto err = co_await sd.Wait(ctx)) co_return Fail(*err);
  }
  Result<T> out = co_await action();
  sd.Record(out.has_value());
  co_return out;
}

}  // namespace zentra::component::slowdown
