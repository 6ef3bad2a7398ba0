/*
 * Runs callbacks from steady timers, either once after a delay or repeatedly at an interval. The
 * one-shot watcher shares its timer and a flag between the wait handler and the returned cancel
 * function, and whichever runs first sets the flag and disarms the other. The repeating routine is
 * a detached coroutine that owns its timer.
 */
#include "common/net/deadline/watcher.h"

#include <exception>
#include <memory>

#include <boost/stacktrace.hpp>

#include "log/log.h"

namespace zentra::common::net::deadline {
namespace {

struct WatchState {
  explicit WatchState(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool cancelled = false;
};

}  // namespace

std::function<void()> NewDeadlineWatcher(const asio::any_io_executor& ex, std::chrono::steady_clock::duration after,
                                         std::function<void()> action) {
  auto st = std::make_shared<WatchState>(ex);
  st->timer.expires_after(after);
  // The handler holds the state, so discarding the cancel function does not stop the action. The
  // error code can be ignored because cancelling sets the flag first.
  st->timer.async_wait([st, action = std::move(action)](const boost::system::error_code&) {
    if (!st->cancelled) {
      // Set before the action, so a cancel called from inside it does nothing.
      st->cancelled = true;
      action();
    }
  });
  return [st] {
    if (st->cancelled) return;
    st->cancelled = true;
    st->timer.cancel();
  };
}

void StartRoutine(const asio::any_io_executor& ex, std::chrono::steady_clock::duration interval,
                  std::function<bool()> stopped, std::function<void()> action) {
  // Captures nothing: the arguments live in the coroutine's frame, which outlasts this function.
  auto run = [](asio::any_io_executor ex, std::chrono::steady_clock::duration interval, std::function<bool()> stopped,
                std::function<void()> action) -> Task<void> {
    asio::steady_timer t(ex);
    for (;;) {
      t.expires_after(interval);
      co_await t.async_wait(kAwait);
      try {
        action();
      } catch (const std::exception& e) {
        // The stack where the fault was caught, to find what raised it.
        log::Errorln("[BUG] {} {}", e.what(), boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
        co_return;
      }
      if (stopped()) co_return;
    }
  };
  asio::co_spawn(ex, run(ex, interval, std::move(stopped), std::move(action)), asio::detached);
}

}  // namespace zentra::common::net::deadline
