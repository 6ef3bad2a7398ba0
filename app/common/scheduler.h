#pragma once

// One-shot timers behind an interface, so that the debouncer, the throttler
// and the render pause run on the Qt event loop in the app and on a virtual
// clock in tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

class QObject;

namespace app::common {

/// Starts and cancels one-shot timers on the app's event loop.
class Scheduler {
 public:
  using TimerId = std::uint64_t;
  virtual ~Scheduler() = default;
  /// Runs `fn` once after `delay`; the id is never 0.
  virtual TimerId start(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  /// Drops a timer that has not fired; an unknown or fired id is ignored.
  virtual void cancel(TimerId id) = 0;
};

/// Timers of the Qt event loop of the thread that makes the scheduler.
class QtScheduler final : public Scheduler {
 public:
  QtScheduler();
  ~QtScheduler() override;
  TimerId start(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void cancel(TimerId id) override;
  /// Drops every timer without running it; what their functions hold goes now.
  void dropAll();

 private:
  std::unique_ptr<QObject> context_;
  TimerId next_ = 1;
  std::map<TimerId, QObject*> timers_;
};

/// A virtual clock for tests: time moves only with `advance`, and timers fire
/// in the order of their due times (ties in the order they were started).
class ManualScheduler final : public Scheduler {
 public:
  TimerId start(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void cancel(TimerId id) override;

  /// Moves the clock forward by `d`, firing every timer that falls due on the way.
  void advance(std::chrono::milliseconds d);
  std::chrono::milliseconds now() const { return now_; }
  /// The number of timers that have not fired.
  std::size_t pending() const { return timers_.size(); }
  /// When the earliest timer falls due; none when no timer is armed.
  std::optional<std::chrono::milliseconds> nextDue() const {
    std::optional<std::chrono::milliseconds> due;
    for (const auto& [id, t] : timers_) {
      if (!due || t.due < *due) due = t.due;
    }
    return due;
  }

 private:
  struct Timer {
    std::chrono::milliseconds due;
    std::function<void()> fn;
  };
  std::chrono::milliseconds now_{0};
  TimerId next_ = 1;
  std::map<TimerId, Timer> timers_;
};

/// The process-wide scheduler on the Qt event loop.
Scheduler& appScheduler();
/// Drops the process-wide scheduler's timers at the end of the run, while the
/// objects that their functions reach still exist: a wait still pending is
/// cancelled now, not while the process's objects are being destroyed.
void dropAppTimers();

}  // namespace app::common
