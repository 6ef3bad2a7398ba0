#pragma once

// On Linux the session ends the app with SIGTERM or SIGHUP, and a terminal
// with SIGINT: each becomes the host's "shouldTerminate" call on the
// window-extension channel, on the event loop, so the app leaves through its
// full exit (system proxy and DNS restored). The handlers reset themselves,
// so a second signal ends the process at once.

#include <memory>

#include <QObject>

class QSocketNotifier;

namespace app::common {
class WindowExtManager;
}

namespace app::platform::linux {

class TerminationSignals final : public QObject {
 public:
  /// Installs the handlers; only one instance may exist at a time.
  explicit TerminationSignals(common::WindowExtManager& channel, QObject* parent = nullptr);
  /// Puts the earlier handlers back.
  ~TerminationSignals() override;

 private:
  void drain();

  common::WindowExtManager& channel_;
  int fds_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace app::platform::linux
