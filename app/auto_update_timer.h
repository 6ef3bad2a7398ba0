#pragma once

// The profile auto-update timer of the application view: 1200 s after it
// starts, and 1200 s after each pass has ended, it runs the next pass.

#include <QFuture>
#include <QObject>

#include <chrono>
#include <functional>

#include "app/common/scheduler.h"

namespace app {

class AutoUpdateTimer final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kInterval{1200 * 1000};
  using Pass = std::function<QFuture<void>()>;

  AutoUpdateTimer(common::Scheduler& scheduler, Pass pass) : scheduler_(scheduler), pass_(std::move(pass)) {}
  ~AutoUpdateTimer() override { stop(); }

  /// Arms the timer unless it is armed or a pass is running.
  void start();
  /// Drops the armed timer; a running pass arms none when it ends.
  void stop();
  bool isArmed() const { return timer_ != 0; }

 private:
  void run();

  common::Scheduler& scheduler_;
  Pass pass_;
  common::Scheduler::TimerId timer_ = 0;
  bool running_ = false;
  bool wanted_ = false;
};

}  // namespace app
