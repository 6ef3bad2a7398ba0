/*
 * Runs one-shot functions after a delay, either with Qt timers or on a clock moved by hand. Both
 * schedulers hand out increasing ids and forget a timer before running its function, so that
 * function may freely start or cancel timers. The Qt timers are children of one context object,
 * which lets them all be deleted together.
 */
#include "app/common/scheduler.h"

#include <QObject>
#include <QTimer>

namespace app::common {

QtScheduler::QtScheduler() : context_(std::make_unique<QObject>()) {}

QtScheduler::~QtScheduler() = default;  // deleting the context deletes its timers

Scheduler::TimerId QtScheduler::start(std::chrono::milliseconds delay, std::function<void()> fn) {
  const TimerId id = next_++;
  auto* timer = new QTimer(context_.get());
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, context_.get(), [this, id, timer, fn = std::move(fn)]() {
    timers_.erase(id);
    // The timer is still emitting its signal here, so it can only be deleted later.
    timer->deleteLater();
    fn();
  });
  timers_.emplace(id, timer);
  timer->start(delay);
  return id;
}

void QtScheduler::cancel(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  it->second->deleteLater();
  // Deletion waits for the event loop, and until then the timer could still fire, so it is stopped
  // now.
  static_cast<QTimer*>(it->second)->stop();
  timers_.erase(it);
}

Scheduler::TimerId ManualScheduler::start(std::chrono::milliseconds delay, std::function<void()> fn) {
  const TimerId id = next_++;
  timers_.emplace(id, Timer{now_ + delay, std::move(fn)});
  return id;
}

void ManualScheduler::cancel(TimerId id) { timers_.erase(id); }

void ManualScheduler::advance(std::chrono::milliseconds d) {
  const auto end = now_ + d;
  for (;;) {
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      // The map is walked in id order and the comparison is strict, so of two timers due together
      // the one started first wins.
      if (it->second.due <= end && (next == timers_.end() || it->second.due < next->second.due)) next = it;
    }
    if (next == timers_.end()) break;
    // Set before the call, so that a timer started by the function counts from this moment: one of
    // 5 ms started at 10 falls due at 15.
    now_ = next->second.due;
    auto fn = std::move(next->second.fn);
    timers_.erase(next);
    fn();  // may start or cancel timers
  }
  now_ = end;
}

void QtScheduler::dropAll() {
  // Deleting a timer may cancel futures whose continuations start or cancel
  // timers: those are dropped in the next round, for a few rounds.
  for (int round = 0; round < 10 && !context_->children().isEmpty(); ++round) {
    // Ids go first, so that a cancel made during the deletions finds nothing instead of a deleted
    // timer.
    timers_.clear();
    // A copy is walked because each deleted child removes itself from the context's own list.
    const QObjectList timers = context_->children();
    for (QObject* timer : timers) delete timer;
  }
}

namespace {
QtScheduler& qtAppScheduler() {
  static QtScheduler scheduler;
  return scheduler;
}
}  // namespace

Scheduler& appScheduler() { return qtAppScheduler(); }

void dropAppTimers() { qtAppScheduler().dropAll(); }

}  // namespace app::common
