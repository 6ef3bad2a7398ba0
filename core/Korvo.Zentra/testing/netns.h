#pragma once
// Network namespaces for tests: made with `ip netns`, entered by one thread
// (sockets keep the namespace they were made in), deleted at the end.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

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
  /// cannot be made (not root, no `ip`).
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
  /// Runs `fn` on a thread that has entered the namespace.
  void Run(const std::function<void()>& fn) const {
    std::thread t([&] {
      const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) fn();
      if (fd >= 0) ::close(fd);
    });
    t.join();
  }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace zentra::testing
