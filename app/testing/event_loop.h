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

/// Moves the virtual clock forward in steps of 10 ms, settling the events at each.
inline void advance(common::ManualScheduler& clock, std::chrono::milliseconds d) {
  const std::chrono::milliseconds step{10};
  settle();
  for (auto done = std::chrono::milliseconds{0}; done < d; done += step) {
    clock.advance(std::min(step, d - done));
    settle();
  }
}

}  // namespace app::testing
