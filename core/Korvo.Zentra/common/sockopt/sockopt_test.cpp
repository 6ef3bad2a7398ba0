#include "common/sockopt/sockopt.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/net/socket/udp_conn.h"

namespace zentra::common::sockopt {
namespace {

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
  EXPECT_FALSE(RawConnReuseaddr(fd).has_value());

  asio::io_context io;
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
  EXPECT_TRUE(UDPReuseaddr(m).has_value());
}

}  // namespace
}  // namespace zentra::common::sockopt
