/*
 * Carries the process-wide keep-alive settings onto a TCP socket. A connection is first searched
 * for the TCP layer beneath it, then the atomics are read into a config, and that config is
 * written to the descriptor as socket options. Settings are read at the time of the call, so a
 * later change does not reach sockets already configured.
 */
#include "component/keepalive/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/net/socket/tcp_conn.h"

namespace zentra::component::keepalive {

std::atomic<std::chrono::nanoseconds> GlobalKeepAliveIdle{std::chrono::nanoseconds(0)};
std::atomic<std::chrono::nanoseconds> GlobalKeepAliveInterval{std::chrono::nanoseconds(0)};
std::atomic<bool> GlobalKeepAliveDisabled{false};

namespace {

Result<void> SetInt(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0)
    return Fail(Error::FromCode(std::error_code(errno, std::system_category())));
  return {};
}

// Zero and negative durations take the fallback; 1500 ms becomes 2.
int Seconds(std::chrono::nanoseconds d, std::chrono::seconds fallback) {
  if (d <= std::chrono::nanoseconds::zero()) d = fallback;
  // The socket layer counts whole seconds; round up so that 500 ms is not 0.
  return static_cast<int>(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(d).count()));
}

}  // namespace

KeepAliveConfig Current() {
  if (GlobalKeepAliveDisabled.load()) return KeepAliveConfig{};
  return KeepAliveConfig{true, GlobalKeepAliveIdle.load(), GlobalKeepAliveInterval.load(), 0};
}

Result<void> SetKeepAliveConfig(int fd, const KeepAliveConfig& config) {
  if (!config.Enable) return SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 0);
  // The first failure ends the sequence, and options set before it stay in force.
  if (auto r = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1); !r) return r;
  if (auto r = SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, Seconds(config.Idle, kDefaultIdle)); !r) return r;
  if (auto r = SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, Seconds(config.Interval, kDefaultInterval)); !r) return r;
  // With the defaults, a silent peer is given up after about 15 + 9 * 15 = 150 s.
  return SetInt(fd, IPPROTO_TCP, TCP_KEEPCNT, config.Count > 0 ? config.Count : kDefaultCount);
}

void TcpKeepAlive(common::net::Conn& conn) {
  auto* tcp = common::net::FindCapability<common::net::socket::TcpConn>(conn);
  if (tcp == nullptr) return;
  (void)SetKeepAliveConfig(tcp->Socket().native_handle(), Current());
}

}  // namespace zentra::component::keepalive
