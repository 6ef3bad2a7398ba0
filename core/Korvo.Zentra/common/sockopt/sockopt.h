#pragma once
// Address and port reuse for sockets that several listeners share, and the
// socket-option call the platform forms go through.

#include <sys/socket.h>

#include <functional>

#include "common/errors/error.h"
#include "common/net/contract/conn.h"

namespace zentra::common::sockopt {

/// A socket-option call as setsockopt(2) makes it: 0, or -1 with errno set.
using SetSockOpt = std::function<int(int fd, int level, int name, const void* value, socklen_t size)>;
/// The system's own call.
int SystemSetSockOpt(int fd, int level, int name, const void* value, socklen_t size);
/// Sets the integer option `name` at `level` through `set`; its errno is the
/// error.
Result<void> SetInt(const SetSockOpt& set, int fd, int level, int name, int value);

/// The level and option numbers of address and port reuse.
struct ReuseOptions {
  int level, reuse_addr, reuse_port;
};
/// macOS' numbers.
inline constexpr ReuseOptions kDarwinReuse{0xffff, 0x0004, 0x0200};
/// This system's numbers.
inline constexpr ReuseOptions kPlatformReuse{SOL_SOCKET, SO_REUSEADDR, SO_REUSEPORT};

/// Sets SO_REUSEADDR and then SO_REUSEPORT on `fd` to 1; both are attempted
/// and the first failure is returned.
Result<void> RawConnReuseaddr(int fd, const ReuseOptions& options = kPlatformReuse,
                              const SetSockOpt& set = SystemSetSockOpt);

/// Applies `RawConnReuseaddr` to the socket below `conn`; a connection without
/// a socket of its own is left alone.
Result<void> UDPReuseaddr(net::PacketConn& conn);

}  // namespace zentra::common::sockopt
