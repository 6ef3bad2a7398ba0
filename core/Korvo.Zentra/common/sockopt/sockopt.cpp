/*
 * Turns on address and port reuse for a socket through a replaceable setter function, and turns a
 * failed call's errno into an Error. The UDP entry point finds the descriptor behind a connection
 * and passes it on.
 */
#include "common/sockopt/sockopt.h"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "common/net/socket/udp_conn.h"

namespace zentra::common::sockopt {

#if defined(__APPLE__)
static_assert(kPlatformReuse.level == kDarwinReuse.level && kPlatformReuse.reuse_addr == kDarwinReuse.reuse_addr &&
              kPlatformReuse.reuse_port == kDarwinReuse.reuse_port);
#endif

int SystemSetSockOpt(int fd, int level, int name, const void* value, socklen_t size) {
  return ::setsockopt(fd, level, name, value, size);
}

Result<void> SetInt(const SetSockOpt& set, int fd, int level, int name, int value) {
  if (set(fd, level, name, &value, sizeof(value)) != 0)
    return Fail(Error::FromCode(std::error_code(errno, std::system_category())));
  return {};
}

Result<void> RawConnReuseaddr(int fd, const ReuseOptions& options, const SetSockOpt& set) {
  // Both options are attempted before either result is looked at; if both fail, the address error
  // is the one returned.
  auto addr = SetInt(set, fd, options.level, options.reuse_addr, 1);
  auto port = SetInt(set, fd, options.level, options.reuse_port, 1);
  if (!addr) return addr;
  return port;
}

Result<void> UDPReuseaddr(net::PacketConn& conn) {
  auto* udp = net::FindCapability<net::socket::UdpConn>(conn);
  // A connection without a UDP socket counts as success with nothing set.
  if (udp == nullptr) return {};
  const int fd = udp->NativeHandle();
  if (fd < 0) return Fail(net::ErrClosed);
  return RawConnReuseaddr(fd);
}

}  // namespace zentra::common::sockopt
