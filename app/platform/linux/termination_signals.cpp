/*
 * Turns a termination signal into the app's normal exit, with a way out when the event loop is
 * stuck. The handler only writes a byte to a socket pair; the watcher thread reads it, queues
 * "shouldTerminate" on the event loop and waits out the bound. If the object is not destroyed by
 * then, the thread runs the off-loop exit steps and ends the process. The write descriptor and the
 * earlier handlers are shared by the whole process, which is why only one instance may exist.
 */
#include "app/platform/linux/termination_signals.h"

#include <QMetaObject>
#include <QtGlobal>

#include <array>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/common/exit_steps.h"
#include "app/common/window_ext.h"

namespace app::platform::linux {

namespace {

constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};
// Read inside the signal handler, hence this type; -1 means there is nobody to tell.
volatile std::sig_atomic_t writeFd = -1;
std::array<struct sigaction, kSignals.size()> previous{};

// Only async-signal-safe calls are allowed here, and write is one. errno is put back because the
// interrupted code may be about to read its own. The socket does not block, so a full buffer
// cannot hang the handler.
void onSignal(int) {
  const int saved = errno;
  const char byte = 1;
  if (writeFd >= 0) (void)!::write(writeFd, &byte, 1);
  errno = saved;
}

/// A line of the app's log from a thread that is not the event loop's: the
/// console only (the log list belongs to the loop).
void logOffLoop(const std::string& text) { qWarning().noquote() << QString::fromStdString("[APP] exit: " + text); }

}  // namespace

TerminationSignals::TerminationSignals(common::WindowExtManager& channel, QObject* parent,
                                       std::chrono::milliseconds loopBound, std::function<void(int)> end)
    : QObject(parent), channel_(channel), loopBound_(loopBound), end_(std::move(end)) {
  // _exit runs no exit handlers or static destructors, which could wait on the very thread that is
  // stuck.
  if (!end_) end_ = [](int status) { ::_exit(status); };
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) return;
  if (::pipe2(stopFds_, O_CLOEXEC) != 0) {
    ::close(fds_[0]);
    ::close(fds_[1]);
    // A negative fds_[0] marks an instance that installed nothing; the destructor returns early on
    // it.
    fds_[0] = fds_[1] = -1;
    return;
  }
  // The descriptor and the watcher are set up before the handlers, so the first signal caught
  // already finds a reader.
  writeFd = fds_[1];
  watcher_ = std::thread([this] { watch(); });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &previous[i]);
}

TerminationSignals::~TerminationSignals() {
  if (fds_[0] < 0) return;
  // The handlers go back before the descriptors close; otherwise a late signal could write to a
  // closed or reused one.
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
  writeFd = -1;
  {
    // Set under the lock, so waitBound cannot test the flag and then miss the notification.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // The watcher may be in either of two waits: the notification ends waitBound, the byte below
  // ends poll.
  stopped_.notify_all();
  (void)!::write(stopFds_[1], "x", 1);
  if (watcher_.joinable()) watcher_.join();
  for (int fd : {fds_[0], fds_[1], stopFds_[0], stopFds_[1]}) ::close(fd);
}

void TerminationSignals::watch() {
  for (;;) {
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {stopFds_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping is looked at first, so it wins when a signal arrived at the same moment.
    if (p[1].revents != 0) return;
    char bytes[16];
    bool any = false;
    while (::read(fds_[0], bytes, sizeof bytes) > 0) any = true;
    if (!any) continue;
    // The full exit, on the event loop.
    QMetaObject::invokeMethod(
        this, [this] { channel_.handleCall(QStringLiteral("shouldTerminate")); }, Qt::QueuedConnection);
    // One signal settles it: the thread either is called off or ends the app, and never goes back
    // to polling.
    if (!waitBound()) return;
    endWithoutLoop();
    return;
  }
}

bool TerminationSignals::waitBound() {
  std::unique_lock lock(mu_);
  // wait_for returns the predicate's value, so a true stopping_ gives false here and a bound that
  // ran out gives true.
  return !stopped_.wait_for(lock, loopBound_, [this] { return stopping_; });
}

void TerminationSignals::endWithoutLoop() {
  logOffLoop("the event loop did not end the app within " + std::to_string(loopBound_.count()) +
             " ms of a termination signal; it ends without it");
  logOffLoop("saving the settings: not possible without the event loop (the last save stands)");
  for (auto& [name, step] : common::offLoopExitSteps()) {
    // Each on a thread of its own, left behind when it does not end in time.
    auto done = std::make_shared<std::promise<bool>>();
    // The promise is shared with the step's thread, so a step that ends after its limit still has
    // somewhere to put its result. A future from a promise does not block when destroyed, so
    // moving on is immediate.
    std::future<bool> outcome = done->get_future();
    std::thread([step = step, done] {
      bool ok = false;
      try {
        // An empty step counts as failed, and so does one that throws; an exception leaving the
        // thread would terminate the process before the remaining steps.
        ok = step && step();
      } catch (...) {
      }
      done->set_value(ok);
    }).detach();
    if (outcome.wait_for(kStepLimit) != std::future_status::ready) {
      logOffLoop(name + ": did not end within " + std::to_string(kStepLimit.count()) + " ms");
    } else {
      logOffLoop(name + (outcome.get() ? ": done" : ": failed"));
    }
  }
  end_(0);
}

}  // namespace app::platform::linux
