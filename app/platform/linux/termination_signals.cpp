#include "app/platform/linux/termination_signals.h"

#include <QSocketNotifier>

#include <array>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/common/window_ext.h"

namespace app::platform::linux {

namespace {

constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};
volatile std::sig_atomic_t writeFd = -1;
std::array<struct sigaction, kSignals.size()> previous{};

void onSignal(int) {
  const int saved = errno;
  const char byte = 1;
  if (writeFd >= 0) (void)!::write(writeFd, &byte, 1);
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(common::WindowExtManager& channel, QObject* parent)
    : QObject(parent), channel_(channel) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) return;
  writeFd = fds_[1];
  notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { drain(); });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &previous[i]);
}

TerminationSignals::~TerminationSignals() {
  if (fds_[0] < 0) return;
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
  writeFd = -1;
  notifier_.reset();
  ::close(fds_[0]);
  ::close(fds_[1]);
}

void TerminationSignals::drain() {
  char bytes[16];
  bool any = false;
  while (::read(fds_[0], bytes, sizeof bytes) > 0) any = true;
  if (any) channel_.handleCall(QStringLiteral("shouldTerminate"));
}

}  // namespace app::platform::linux
