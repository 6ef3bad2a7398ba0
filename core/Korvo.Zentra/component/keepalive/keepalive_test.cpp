/*
 * Checks the keep-alive settings by reading them back from the kernel on real loopback sockets.
 * One test sets the global atomics, applies them to a fresh connection and compares the resulting
 * socket options. The other checks that the socket is found through a wrapper and that a
 * connection without one is not touched. Both rely on the globals being at their defaults between
 * cases.
 */
#include "component/keepalive/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "common/buf/conn.h"
#include "common/net/socket/loopback.h"

namespace zentra::component::keepalive {
namespace {

using common::net::socket::LoopbackPair;
using common::net::socket::RunTask;

// Starts at -1 so that a failed read differs from both the off and on values.
int Get(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof(v);
  getsockopt(fd, level, name, &v, &len);
  return v;
}

struct Figures {
  int on, idle, interval, count;
  friend bool operator==(const Figures&, const Figures&) = default;
};

Figures Applied(std::chrono::seconds idle, std::chrono::seconds interval, bool disabled) {
  GlobalKeepAliveIdle = idle;
  GlobalKeepAliveInterval = interval;
  GlobalKeepAliveDisabled = disabled;
  Figures f{};
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    if (!pair) co_return;
    TcpKeepAlive(*pair->first);
    const int fd = pair->first->Socket().native_handle();
    f = {Get(fd, SOL_SOCKET, SO_KEEPALIVE), Get(fd, IPPROTO_TCP, TCP_KEEPIDLE), Get(fd, IPPROTO_TCP, TCP_KEEPINTVL),
         Get(fd, IPPROTO_TCP, TCP_KEEPCNT)};
  });
  // The globals outlive this call, so they go back to their defaults for the tests that follow.
  GlobalKeepAliveIdle = std::chrono::nanoseconds(0);
  GlobalKeepAliveInterval = std::chrono::nanoseconds(0);
  GlobalKeepAliveDisabled = false;
  return f;
}

TEST(KeepAlive, TheOneRule) {
  using std::chrono::seconds;
  EXPECT_EQ(Applied(seconds(0), seconds(0), false), (Figures{1, 15, 15, 9}));
  EXPECT_EQ(Applied(seconds(30), seconds(7), false), (Figures{1, 30, 7, 9}));
  // Only the switch is compared: when disabled, the idle time, interval and count are not written
  // and keep the system's values.
  EXPECT_EQ(Applied(seconds(30), seconds(7), true).on, 0);
}

TEST(KeepAlive, ReachesTheSocketUnderAWrapperAndLeavesOtherConnectionsAlone) {
  // A connection without a socket below it: keep-alive must not touch it.
  struct NoSocket : common::net::Conn {
    // Counts I/O, close and deadline calls; the two address getters are left out.
    int calls = 0;
    Task<Result<std::size_t>> Read(std::span<std::byte>) override { ++calls; co_return 0; }
    Task<Result<std::size_t>> Write(std::span<const std::byte>) override { ++calls; co_return 0; }
    Result<void> Close() override { ++calls; return {}; }
    common::net::Addr LocalAddr() const override { return {}; }
    common::net::Addr RemoteAddr() const override { return {}; }
    Result<void> SetDeadline(common::net::Deadline) override { ++calls; return {}; }
    Result<void> SetReadDeadline(common::net::Deadline) override { ++calls; return {}; }
    Result<void> SetWriteDeadline(common::net::Deadline) override { ++calls; return {}; }
  } bare;
  TcpKeepAlive(bare);
  EXPECT_EQ(bare.calls, 0);

  // A wrapper over a TCP connection: the walk finds the socket beneath it.
  int on = -1;
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    if (!pair) co_return;
    // Taken before the move below, after which pair->first no longer holds the connection; the
    // wrapper keeps the descriptor open for the read.
    const int fd = pair->first->Socket().native_handle();
    common::buf::ConnWrapper wrapped(std::move(pair->first));
    TcpKeepAlive(wrapped);
    on = Get(fd, SOL_SOCKET, SO_KEEPALIVE);
  });
  EXPECT_EQ(on, 1);
}

}  // namespace
}  // namespace zentra::component::keepalive
