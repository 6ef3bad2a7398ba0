#pragma once
// Network namespaces for tests: made with `ip netns`, entered by one thread
// (sockets keep the namespace they were made in), deleted at the end.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zentra::testing {

inline bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class Netns {
 public:
  /// Makes the namespace `name` (with loopback up); `Ok()` is false when it
  /// cannot be made (not root, no `ip`). A namespace of that name is removed
  /// first, so tests that may run as several copies at once put their
  /// process id in the name.
  explicit Netns(std::string name) : name_(std::move(name)) {
    Sh("ip netns del " + name_);
    ok_ = geteuid() == 0 && Sh("ip netns add " + name_) && Exec("ip link set lo up");
  }
  ~Netns() {
    if (ok_) Sh("ip netns del " + name_);
  }
  bool Ok() const { return ok_; }
  const std::string& Name() const { return name_; }
  /// Runs a shell command inside the namespace.
  bool Exec(const std::string& cmd) const { return Sh("ip netns exec " + name_ + " " + cmd); }
  /// Runs `fn` on a thread that has entered the namespace. A namespace made
  /// but not enterable leaves nothing to test in it: the program stops.
  void Run(const std::function<void()>& fn) const {
    std::thread t([&] {
      const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "cannot enter network namespace %s\n", name_.c_str());
        std::abort();
      }
      fn();
      ::close(fd);
    });
    t.join();
  }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace zentra::testing
