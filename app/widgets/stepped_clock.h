#pragma once

// A test's own animation clock: installed over the toolkit's, it moves only
// when the test steps it, so each frame of an animation is taken at a known
// time and can be held against its curve.

#include <QAnimationDriver>
#include <QCoreApplication>
#include <QVariantAnimation>

namespace app::widgets {

class SteppedClock {
 public:
  ~SteppedClock() { release(); }

  /// Installs the clock and keeps it running under an endless animation of
  /// its own, so that an animation started later counts its time from the
  /// steps alone. A threaded render loop (a real window system) installs its
  /// own clock for good, and this one cannot take over: false then.
  bool take() {
    driver_.install();
    installed_ = true;
    keeper_.setStartValue(0.0);
    keeper_.setEndValue(1.0);
    keeper_.setDuration(1000);
    keeper_.setLoopCount(-1);
    keeper_.start();
    deliverStarts();
    if (!driver_.isRunning()) return false;
    driver_.step(0);
    return true;
  }
  /// Moves the clock on by `ms` and advances every running animation.
  void step(qint64 ms) { driver_.step(ms); }
  /// Gives the toolkit's clock back.
  void release() {
    keeper_.stop();
    if (installed_) driver_.uninstall();
    installed_ = false;
  }
  /// Animations start on queued calls: delivers them before the clock moves.
  static void deliverStarts() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
    }
  }

 private:
  class Driver final : public QAnimationDriver {
   public:
    void step(qint64 ms) {
      now_ += ms;
      advance();
    }
    qint64 elapsed() const override { return now_; }

   private:
    qint64 now_ = 0;
  };
  Driver driver_;
  QVariantAnimation keeper_;
  bool installed_ = false;
};

}  // namespace app::widgets
