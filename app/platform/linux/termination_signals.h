#pragma once

// On Linux the session ends the app with SIGTERM or SIGHUP, and a terminal
// with SIGINT: each becomes the host's "shouldTerminate" call on the
// window-extension channel, on the event loop, so the app leaves through its
// full exit (system proxy and DNS restored). The handlers reset themselves,
// so a second signal ends the process at once.
//
// The end does not depend on the event loop answering: a signal also starts
// a bound on a thread of its own. A process still running when it passes
// (its loop busy with something that does not return) runs the exit steps
// that need no loop (common/exit_steps.h), each within its own limit, logs
// what each did, and ends with status 0.

#include <QObject>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace app::common {
class WindowExtManager;
}

namespace app::platform::linux {

class TerminationSignals final : public QObject {
 public:
  /// How long the event loop has to end the app after a signal.
  static constexpr std::chrono::milliseconds kLoopBound{3000};
  /// How long each exit step without the loop may take.
  static constexpr std::chrono::milliseconds kStepLimit{1500};

  /// Installs the handlers; only one instance may exist at a time. `end`
  /// ends the process once the bound has passed (`_exit` when none).
  explicit TerminationSignals(common::WindowExtManager& channel, QObject* parent = nullptr,
                              std::chrono::milliseconds loopBound = kLoopBound,
                              std::function<void(int status)> end = {});
  /// Puts the earlier handlers back; a bound under way is called off.
  ~TerminationSignals() override;

 private:
  void watch();
  /// Waits out the bound; false when called off meanwhile.
  bool waitBound();
  void endWithoutLoop();

  common::WindowExtManager& channel_;
  std::chrono::milliseconds loopBound_;
  std::function<void(int)> end_;
  int fds_[2] = {-1, -1};
  int stopFds_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace app::platform::linux
