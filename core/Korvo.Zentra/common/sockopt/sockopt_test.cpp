/*
 * Checks that address and port reuse reach real sockets, and that the macOS numbers and the
 * handling of failures hold on whatever system runs the tests. The first test sets the options
 * through the system's call and reads them back from the kernel. The last one hands in a Recorder
 * instead, which notes each call and can refuse chosen options, so no descriptor is touched there.
 */
#include "common/sockopt/sockopt.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <system_error>
#include <vector>

#include "common/net/socket/udp_conn.h"

namespace zentra::common::sockopt {
namespace {

// A failed query leaves v at 0, so a comparison with 1 fails instead of passing by chance.
int GetInt(int fd, int name) {
  int v = 0;
  socklen_t len = sizeof(v);
  getsockopt(fd, SOL_SOCKET, name, &v, &len);
  return v;
}

TEST(Sockopt, ReuseOnRawSocketAndUdpConn) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(RawConnReuseaddr(fd).has_value());
  EXPECT_EQ(GetInt(fd, SO_REUSEADDR), 1);
  EXPECT_EQ(GetInt(fd, SO_REUSEPORT), 1);
  ::close(fd);
  // The number no longer names an open socket, so the system call fails and the error must come
  // through.
  EXPECT_FALSE(RawConnReuseaddr(fd).has_value());

  asio::io_context io;
  // Port 0 lets the system pick a free port, so parallel runs do not collide.
  auto conn = net::socket::UdpConn::Listen(io.get_executor(), {"udp", "127.0.0.1", 0});
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(UDPReuseaddr(**conn).has_value());
  EXPECT_EQ(GetInt((*conn)->NativeHandle(), SO_REUSEPORT), 1);
}

// A packet connection with no socket below it.
class Memory final : public net::PacketConn {
 public:
  net::Task<Result<net::Received>> ReadFrom(std::span<std::byte>) override { co_return Fail(net::ErrEof); }
  net::Task<Result<std::size_t>> WriteTo(std::span<const std::byte>, const net::Addr&) override { co_return 0; }
  Result<void> Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  Result<void> SetDeadline(net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
};

TEST(Sockopt, PacketConnWithoutSocketIsLeftAlone) {
  Memory m;
  // Success, not an error: callers may pass a packet connection without first asking whether it
  // has a socket.
  EXPECT_TRUE(UDPReuseaddr(m).has_value());
}

// A socket-option call that records what it was asked and fails the options
// listed in `refuse` with their errno.
struct Recorder {
  struct Call {
    int fd, level, name, value;
    friend bool operator==(const Call&, const Call&) = default;
  };
  std::vector<Call> calls;
  std::map<int, int> refuse;
  // The returned function holds a pointer to this Recorder, which must stay in place for as long
  // as the function is used.
  SetSockOpt Fn() {
    return [this](int fd, int level, int name, const void* value, socklen_t size) {
      EXPECT_EQ(size, sizeof(int));
      calls.push_back({fd, level, name, *static_cast<const int*>(value)});
      // The call is recorded before this look-up, so refused options show up in calls too.
      if (auto it = refuse.find(name); it != refuse.end()) {
        errno = it->second;
        return -1;
      }
      return 0;
    };
  }
};

// The macOS numbers, both options always tried, the first failure kept.
TEST(Sockopt, DarwinReuseNumbersAndFailureOrder) {
  struct Case {
    std::map<int, int> refuse;
    int want_errno;  // 0: success
  } cases[] = {{{}, 0}, {{{0x0004, EINVAL}}, EINVAL}, {{{0x0200, ENOPROTOOPT}}, ENOPROTOOPT},
               {{{0x0004, EINVAL}, {0x0200, ENOPROTOOPT}}, EINVAL}};
  for (const auto& c : cases) {
    Recorder rec;
    rec.refuse = c.refuse;
    // 7 need not be open, since the recorder stands in for the system call.
    auto r = RawConnReuseaddr(7, kDarwinReuse, rec.Fn());
    EXPECT_EQ(rec.calls, (std::vector<Recorder::Call>{{7, 0xffff, 0x0004, 1}, {7, 0xffff, 0x0200, 1}}));
    if (c.want_errno == 0) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), Error::FromCode(std::error_code(c.want_errno, std::system_category())).Text());
    }
  }
}

}  // namespace
}  // namespace zentra::common::sockopt
