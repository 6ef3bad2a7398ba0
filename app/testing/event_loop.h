#pragma once

// Moving tests along: the Qt events that continuations post, and the
// virtual clock of the timers.

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>

#include "app/common/scheduler.h"

namespace app::testing {

/// Runs the posted events until none are left (continuations post further ones).
inline void settle() {
  for (int i = 0; i < 100; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

/// Moves the virtual clock forward by `d` from timer to timer, settling the
/// events after each, so that what a timer's continuations arm is seen too.
inline void advance(common::ManualScheduler& clock, std::chrono::milliseconds d) {
  const auto end = clock.now() + d;
  settle();
  for (;;) {
    const auto due = clock.nextDue();
    if (!due || *due > end) break;
    clock.advance(*due - clock.now());
    settle();
  }
  clock.advance(end - clock.now());
  settle();
}

}  // namespace app::testing
