/*
 * Watches the system for network changes and keeps track of which interface carries the default
 * route. On Linux a netlink socket wakes a coroutine that calls the registered functions;
 * elsewhere a silent monitor takes its place. DefaultInterfaceMonitor hooks its Check into those
 * updates, reads the route tables again and tells its own callbacks when the name differs. Both
 * monitors copy their callback lists under a lock and call them after releasing it.
 */
#include "listener/tun/monitor.h"

#include <fstream>
#include <sstream>

#if defined(__linux__)
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/coro/io_pool.h"
#endif

#include "log/log.h"

namespace zentra::listener::tun {
namespace {

#if defined(__linux__)
// Has to be owned by a shared_ptr, as Start and Close both call shared_from_this.
class NetlinkMonitor final : public NetworkUpdateMonitor, public std::enable_shared_from_this<NetlinkMonitor> {
 public:
  NetlinkMonitor() : sd_(common::coro::IoPool::Get().Home()) {}
  // Its task holds it until `Close` ends the task.
  ~NetlinkMonitor() override = default;

  Result<void> Start() override {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return Fail(Error("open rtnetlink socket"));
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return Fail(Error("bind rtnetlink socket"));
    }
    boost::system::error_code ec;
    // From a successful assign on, the stream descriptor owns the socket, so only the error path
    // closes it by hand.
    sd_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return Fail(Error::FromCode(ec));
    }
    asio::co_spawn(sd_.get_executor(), Loop(shared_from_this()), asio::detached);
    return {};
  }
  // Closes on the monitor's context without waiting for it.
  Result<void> Close() override {
    // Closing ends the pending wait with an error; the loop then returns and drops its reference.
    asio::post(sd_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->sd_.close(ec);
    });
    return {};
  }
  void OnUpdate(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    fns_.push_back(std::move(fn));
  }

 private:
  static Task<void> Loop(std::shared_ptr<NetlinkMonitor> self) {
    // The messages are discarded unread, so one cut short at 16384 bytes loses nothing that
    // matters.
    std::vector<char> buf(16384);
    for (;;) {
      auto [ec] = co_await self->sd_.async_wait(asio::posix::descriptor_base::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
      // The open check covers a close that comes after the wait has completed but before this line
      // runs.
      if (ec || !self->sd_.is_open()) co_return;
      // Drain the batch, then report once.
      while (::recv(self->sd_.native_handle(), buf.data(), buf.size(), 0) > 0) {
      }
      std::vector<std::function<void()>> fns;
      {
        std::lock_guard lock(self->mu_);
        // Calling copies without the lock lets a callback register another one without
        // deadlocking.
        fns = self->fns_;
      }
      for (auto& f : fns) f();
    }
  }
  asio::posix::stream_descriptor sd_;
  std::mutex mu_;
  std::vector<std::function<void()>> fns_;
};
#endif

// Drops the callbacks it is given, so a DefaultInterfaceMonitor on top keeps the name it read at
// Start.
class QuietMonitor final : public NetworkUpdateMonitor {
 public:
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  void OnUpdate(std::function<void()>) override {}
};

}  // namespace

NetworkUpdateMonitorPtr NewNetworkUpdateMonitor() {
#if defined(__linux__)
  return std::make_shared<NetlinkMonitor>();
#else
  return std::make_shared<QuietMonitor>();
#endif
}

// IPv4 is searched before IPv6, and the first matching line wins. A row "eth0 00000000 0101A8C0
// ..." with mask 00000000 returns eth0, while one with destination 0000A8C0 is passed over. If
// neither file opens, the result is empty.
std::string SystemDefaultInterface(const std::string& exclude) {
  {
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string name, dest, gw, flags, refcnt, use, metric, mask;
      if (!(f >> name >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
      if (dest == "00000000" && mask == "00000000" && name != exclude) return name;
    }
  }
  std::ifstream in6("/proc/net/ipv6_route");
  std::string line;
  while (std::getline(in6, line)) {
    std::istringstream f(line);
    std::string dest, len, src, srclen, hop, metric, ref, use, flags, name;
    if (!(f >> dest >> len >> src >> srclen >> hop >> metric >> ref >> use >> flags >> name)) continue;
    // The kernel can list default entries on the loopback device that lead nowhere, so "lo" is
    // left out here.
    if (len == "00" && dest == std::string(32, '0') && name != exclude && name != "lo") return name;
  }
  return {};
}

DefaultInterfaceMonitor::DefaultInterfaceMonitor(NetworkUpdateMonitorPtr updates, std::string exclude, bool)
    : updates_(std::move(updates)), exclude_(std::move(exclude)) {}

Result<void> DefaultInterfaceMonitor::Start() {
  {
    std::lock_guard lock(mu_);
    // The first name is stored without calling any callback; later changes are what callbacks hear
    // about.
    current_ = SystemDefaultInterface(exclude_);
  }
  if (updates_)
    updates_->OnUpdate([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Check();
    });
  return {};
}

Result<void> DefaultInterfaceMonitor::Close() {
  std::lock_guard lock(mu_);
  // Only the callbacks go; the hook in the update monitor stays, and Check still refreshes the
  // name.
  callbacks_.clear();
  return {};
}

void DefaultInterfaceMonitor::RegisterCallback(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  callbacks_.push_back(std::move(fn));
}

std::string DefaultInterfaceMonitor::DefaultInterfaceName() const {
  std::lock_guard lock(mu_);
  return current_;
}

void DefaultInterfaceMonitor::Check() {
  // The files are read before the lock is taken, so readers of the name do not wait for them.
  const std::string now = SystemDefaultInterface(exclude_);
  std::vector<std::function<void(const std::string&)>> fns;
  {
    std::lock_guard lock(mu_);
    // Many network updates leave the default route alone, and those end here. Going from eth0 to
    // no default route does count, and callbacks then receive an empty name.
    if (now == current_) return;
    current_ = now;
    fns = callbacks_;
  }
  for (auto& f : fns) f(now);
}

}  // namespace zentra::listener::tun
