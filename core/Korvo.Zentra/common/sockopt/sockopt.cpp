#include "common/sockopt/sockopt.h"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "common/net/socket/udp_conn.h"

namespace zentra::common::sockopt {

namespace {
Result<void> SetInt(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0)
    return Fail(Error::FromCode(std::error_code(errno, std::system_category())));
  return {};
}
}  // namespace

Result<void> RawConnReuseaddr(int fd) {
  auto addr = SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  auto port = SetInt(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  if (!addr) return addr;
  return port;
}

Result<void> UDPReuseaddr(net::PacketConn& conn) {
  auto* udp = net::FindCapability<net::socket::UdpConn>(conn);
  if (udp == nullptr) return {};
  const int fd = udp->NativeHandle();
  if (fd < 0) return Fail(net::ErrClosed);
  return RawConnReuseaddr(fd);
}

}  // namespace zentra::common::sockopt
