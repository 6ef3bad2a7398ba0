/*
 * Arms one delay at a time and lets run() start the next when the pass has ended, so passes never
 * overlap.
 */
#include "app/auto_update_timer.h"

namespace app {

void AutoUpdateTimer::start() {
  wanted_ = true;
  // During a pass only wanted_ changes; the continuation in run() reads it and re-arms.
  if (timer_ != 0 || running_) return;
  timer_ = scheduler_.start(kInterval, [this] {
    // Cleared first, or the start() after the pass would take the timer for armed.
    timer_ = 0;
    run();
  });
}

void AutoUpdateTimer::stop() {
  wanted_ = false;
  if (timer_ != 0) scheduler_.cancel(timer_);
  timer_ = 0;
}

void AutoUpdateTimer::run() {
  running_ = true;
  QFuture<void> pass;
  try {
    pass = pass_();
  } catch (...) {
    pass = QtFuture::makeReadyFuture();
  }
  // A failed pass re-arms too: the next one may succeed.
  pass.then(this, [this](QFuture<void> f) {
    try {
      f.waitForFinished();
    } catch (...) {
    }
    running_ = false;
    if (wanted_) start();
  });
}

}  // namespace app
