#include "listener/inbound/listen_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#if defined(__APPLE__)
#include <fcntl.h>
#endif

#include <cerrno>
#include <mutex>
#include <system_error>

#include "log/log.h"

namespace zentra::listener::inbound {

namespace {
Error SocketErrno(int e) { return Error::FromCode(std::error_code(e, std::system_category())); }

Result<int> PlainStreamSocket(int family) {
#if defined(__APPLE__)
  const int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return Fail(SocketErrno(errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#else
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(SocketErrno(errno));
#endif
  return fd;
}
}  // namespace

#if defined(__APPLE__)

// macOS offers multipath TCP to its own client APIs only, not to listening
// BSD sockets: listeners stay plain TCP.
Result<int> OpenStreamSocket(int family, bool multipath) {
  if (multipath) {
    static std::once_flag note;
    std::call_once(note, [] { log::Warnln("multipath TCP is not available to listeners here, listening on plain TCP"); });
  }
  return PlainStreamSocket(family);
}

bool IsMultipathSocket(int) { return false; }

#else

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

Result<int> OpenStreamSocket(int family, bool multipath) {
  if (multipath) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_MPTCP);
    if (fd >= 0) return fd;
    const int e = errno;
    // A kernel without multipath TCP, or with it switched off, refuses the
    // protocol: listen on plain TCP then.
    if (e != EPROTONOSUPPORT && e != EINVAL && e != ENOPROTOOPT && e != EAFNOSUPPORT) return Fail(SocketErrno(e));
    static std::once_flag note;
    std::call_once(note, [&] {
      log::Warnln("multipath TCP is not available on this system ({}), listening on plain TCP", SocketErrno(e).Text());
    });
  }
  return PlainStreamSocket(family);
}

bool IsMultipathSocket(int fd) {
  int proto = 0;
  socklen_t len = sizeof proto;
  return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len) == 0 && proto == IPPROTO_MPTCP;
}

#endif

}  // namespace zentra::listener::inbound
