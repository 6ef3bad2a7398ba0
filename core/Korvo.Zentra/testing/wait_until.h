#pragma once

// A bounded wait for a condition that another thread brings about (a count
// that drops, a state an engine reaches): the test goes on as soon as it
// holds, and a generous bound keeps a loaded machine from failing it. Its
// form for tasks, `WaitUntilAsync`, is in bytes.h beside `Sleep`.

#include <chrono>
#include <thread>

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

/// The time since `from`, in milliseconds.
inline std::chrono::milliseconds Since(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
}

}  // namespace zentra::testing
