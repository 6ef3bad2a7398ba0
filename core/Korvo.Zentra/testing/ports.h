#pragma once
// Loopback ports for tests: one nobody listens on right now, whether a
// port accepts connections, whether a UDP port is free, and one free for both.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace zentra::testing {

/// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to a free port on
/// 127.0.0.1, which is stored in `port`; the caller closes it.
inline int BindLoopback(int type, std::uint16_t& port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

/// A non-blocking UDP socket on a free port of 127.0.0.1 with a receive
/// buffer for a long burst (4 MiB, or what the system allows), closed with
/// the value: the far end of datagrams a test counts.
struct UdpSink {
  UdpSink() : fd(BindLoopback(SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, port)) {
    const int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~UdpSink() { ::close(fd); }
  UdpSink(const UdpSink&) = delete;
  UdpSink& operator=(const UdpSink&) = delete;
  std::uint16_t port = 0;
  int fd;
};

/// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then
/// closed), for a peer program that must be told its port.
inline std::uint16_t FreePort(int type = SOCK_STREAM) {
  std::uint16_t port = 0;
  ::close(BindLoopback(type, port));
  return port;
}

/// True when a TCP connection to 127.0.0.1:port is accepted.
inline bool CanConnect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

/// Whether a UDP socket can bind 127.0.0.1:port now (false while a socket
/// holds it).
inline bool UdpPortFree(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

/// A port on 127.0.0.1 free a moment ago for both TCP and UDP, for a peer
/// that serves both on one port (a port free for TCP may be held by another
/// test's UDP socket).
inline std::uint16_t FreeTcpUdpPort() {
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int tcp = BindLoopback(SOCK_STREAM, port);
    const bool udp = UdpPortFree(port);
    ::close(tcp);
    if (udp) break;
  }
  return port;
}

}  // namespace zentra::testing
