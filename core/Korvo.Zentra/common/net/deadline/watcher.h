#pragma once
// Two timing helpers on one executor: a watcher that runs an action when a
// duration passes unless it is cancelled first, and a routine that runs an
// action at a fixed interval until it is told to stop.

#include <chrono>
#include <functional>

#include "common/coro/asio.h"

namespace zentra::common::net::deadline {

/// Runs `action` on `ex` once `after` has passed, unless the returned cancel
/// action runs first. Cancelling again, or after the action ran, does
/// nothing. Call the cancel action on `ex`.
std::function<void()> NewDeadlineWatcher(const asio::any_io_executor& ex, std::chrono::steady_clock::duration after,
                                         std::function<void()> action);

/// Repeats on `ex`: wait `interval`, run `action`, end when `stopped` answers
/// true (asked after each run, without waiting). So the action first runs one
/// interval after the start, and at most once more after a stop. A fault
/// raised by the action is logged with the stack ("[BUG] ...") and ends the
/// routine.
void StartRoutine(const asio::any_io_executor& ex, std::chrono::steady_clock::duration interval,
                  std::function<bool()> stopped, std::function<void()> action);

}  // namespace zentra::common::net::deadline
