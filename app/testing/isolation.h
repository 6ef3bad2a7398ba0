#pragma once

// What a test that runs the app, the engine or a web view as a whole needs
// around it: a network namespace of its own with only loopback up (so no
// default of the app or the engine can reach out), and a virtual display of
// its own. Both before any thread or child exists.

#include <QStandardPaths>
#include <QString>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace app::testing {

inline bool writeText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

/// Whether the process sees only loopback (the ctest entries that start the
/// real engine with its fixed ports run in a namespace of their own).
inline bool onlyLoopback() {
  bool others = false;
  if (struct if_nameindex* names = ::if_nameindex()) {
    for (struct if_nameindex* n = names; n->if_index != 0; ++n) others |= std::strcmp(n->if_name, "lo") != 0;
    ::if_freenameindex(names);
  }
  return !others;
}

/// Moves the process into a new network namespace and brings its loopback
/// up; the error, or empty. Without the right to make one (not root) a user
/// namespace of our own gives it. Checks that loopback is all there is.
inline std::string isolateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
      return std::string("cannot make a network namespace (needs root or user namespaces): ") + std::strerror(errno);
    writeText("/proc/self/setgroups", "deny");
    if (!writeText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !writeText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
      return "cannot map our user into the new user namespace";
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP | IFF_RUNNING) &&
                  ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (!up) return std::string("cannot bring loopback up: ") + std::strerror(err);
  std::string others;
  if (struct if_nameindex* names = ::if_nameindex()) {
    for (struct if_nameindex* n = names; n->if_index != 0; ++n)
      if (std::strcmp(n->if_name, "lo") != 0) others += std::string(" ") + n->if_name;
    ::if_freenameindex(names);
  }
  if (!others.empty()) return "the new namespace has more than loopback:" + others;
  return {};
}

/// The network namespace the process is in now (its /proc link).
inline std::string networkNamespace() {
  char link[64] = {};
  const ssize_t n = ::readlink("/proc/self/ns/net", link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

/// Whether another X server holds display `n` (its lock file names a live process).
inline bool displayTaken(int n) {
  const int fd = ::open(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[16] = {};
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  const long pid = got > 0 ? std::strtol(text, nullptr, 10) : 0;
  return pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

/// A virtual display (Xvfb), stopped when the value goes. Make it after
/// isolateNetwork(): its abstract socket is in the network namespace it
/// starts in, and a client in another namespace finds only the socket file in
/// /tmp. Each display takes a number of its own, claimed by a lock on a file
/// of ours (held until the value goes, or the program ends) among numbers
/// above those `xvfb-run -a` picks: two servers on one number, even in two
/// namespaces, share the socket file and the file Xvfb compiles its keymap
/// into, and one of them fails to start when they start at once.
class VirtualDisplay {
 public:
  VirtualDisplay() : network_(networkNamespace()) {
    const std::string xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb")).toStdString();
    if (xvfb.empty()) {
      error_ = "Xvfb is missing (scripts/install-deps.sh installs xvfb)";
      return;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
      error_ = "no pipe";
      return;
    }
    int number = -1;
    for (int n = 500; n < 1000 && number < 0; ++n) {
      if (displayTaken(n)) continue;
      const int fd = ::open(("/tmp/.quarn-display-" + std::to_string(n)).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        claim_ = fd;
        number = n;
      } else {
        ::close(fd);
      }
    }
    if (number < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      error_ = "no free display number from 500 to 999";
      return;
    }
    const std::string fdText = std::to_string(fds[1]);
    std::vector<std::string> args = {xvfb, ":" + std::to_string(number), "-displayfd", fdText, "-screen", "0",
                                      "1280x1024x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Forked rather than spawned, so that the server is killed with this
    // program however it ends (an exit or a time-out's kill runs no destructor).
    // Its messages go to an unnamed file, shown when it fails to start.
    const int messages = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::close(fds[0]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(messages >= 0 ? messages : null, 2);
      ::execv(xvfb.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // Xvfb writes its display number once it accepts clients.
    std::string written;
    pollfd p{fds[0], POLLIN, 0};
    bool ended = false;  // the pipe closed: Xvfb is gone, or going
    while (pid_ > 0 && written.find('\n') == std::string::npos && ::poll(&p, 1, 60000) > 0) {
      char buf[16];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      ended = n == 0;
      if (n <= 0) break;
      written.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (written.find('\n') == std::string::npos) {
      error_ = ended ? "Xvfb gave no display number" : "Xvfb gave no display number within 60 s";
      int status = 0;
      if (pid_ > 0 && ::waitpid(pid_, &status, ended ? 0 : WNOHANG) == pid_) {
        pid_ = -1;
        error_ += WIFEXITED(status) ? "; it exited with " + std::to_string(WEXITSTATUS(status))
                                    : "; it ended by signal " + std::to_string(WTERMSIG(status));
      }
      if (messages >= 0) {
        char text[2048];
        const ssize_t n = ::pread(messages, text, sizeof text, 0);
        if (n > 0) error_ += "; its messages:\n" + std::string(text, static_cast<std::size_t>(n));
      }
    }
    if (messages >= 0) ::close(messages);
    if (!error_.empty()) return;
    display_ = ":" + written.substr(0, written.find('\n'));
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (claim_ >= 0) ::close(claim_);
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  /// Why the display cannot serve this process's clients; empty when it can.
  std::string error() const {
    if (error_.empty() && networkNamespace() != network_)
      return "the display was started in another network namespace than this process is in now";
    return error_;
  }
  const std::string& display() const { return display_; }

 private:
  std::string network_;
  pid_t pid_ = -1;
  int claim_ = -1;  // the lock on the display number
  std::string display_;
  std::string error_;
};

/// A system-tray host on `display` (wmdocker, as most desktops run a tray),
/// ended with the value or with this program. A tray icon shows once the
/// host holds the display's tray selection: wait for
/// QSystemTrayIcon::isSystemTrayAvailable() after the application object
/// exists.
class TrayHost {
 public:
  explicit TrayHost(const std::string& display) {
    const std::string host = QStandardPaths::findExecutable(QStringLiteral("wmdocker")).toStdString();
    if (host.empty()) {
      error_ = "wmdocker is missing (scripts/install-deps.sh installs it)";
      return;
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::setenv("DISPLAY", display.c_str(), 1);
      ::execl(host.c_str(), host.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0) error_ = "cannot start wmdocker";
  }
  // Ended by SIGKILL: wmdocker's SIGTERM handler undocks its icons through
  // Xlib, and a signal that lands while it is inside Xlib can leave it
  // waiting for good (a loaded run hung here until the test's time-out).
  // Nothing needs that tidying: the display goes with the test.
  ~TrayHost() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;
  /// Why no host runs; empty when it was started.
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace app::testing
