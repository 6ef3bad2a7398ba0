#pragma once

// A bounded wait for a condition that another thread or task brings about (a
// count that drops, a state an engine reaches): the test goes on as soon as
// it holds, and a generous bound keeps a loaded machine from failing it.

#include <chrono>
#include <thread>

#include "common/coro/asio.h"

namespace zentra::testing {

inline constexpr std::chrono::milliseconds kWaitTimeout = std::chrono::seconds(30);

/// Polls `done` every `step` until it holds or `timeout` has passed; whether
/// it held. A `done` that costs much (a call to an engine, a program run, a
/// file read) takes a longer step, so that the wait does not load the machine
/// it waits on.
template <class Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds timeout = kWaitTimeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

/// `WaitUntil` inside a task: each step is a timer on the task's own
/// executor, so that the work `done` waits for runs there meanwhile.
template <class Done>
Task<bool> WaitUntilAsync(Done done, std::chrono::milliseconds timeout = kWaitTimeout,
                          std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return done();
    timer.expires_after(step);
    co_await timer.async_wait(kAwait);
  }
  co_return true;
}

/// The time since `from`, in milliseconds.
inline std::chrono::milliseconds Since(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
}

}  // namespace zentra::testing
