#pragma once
// Loopback ports for tests: one nobody listens on right now, whether a
// port accepts connections, whether a UDP port is free, and one free for both.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <random>

namespace zentra::testing {

/// 127.0.0.1:port.
inline sockaddr_in LoopbackAddr(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

/// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to a free port on
/// 127.0.0.1, which is stored in `port`; the caller closes it.
inline int BindLoopback(int type, std::uint16_t& port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a = LoopbackAddr(0);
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

/// Whether a socket of `type` can bind 127.0.0.1:port now.
inline bool CanBind(int type, std::uint16_t port) {
  int fd = ::socket(AF_INET, type, 0);
  const sockaddr_in a = LoopbackAddr(port);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

/// A port on 127.0.0.1 that was free a moment ago for each of `types`, for a
/// peer program that must be told its port. It is picked below the kernel's
/// ephemeral range: a port the kernel hands out may be taken by any socket
/// bound to port 0 or connecting, in any test running beside, before the
/// peer binds it. A process never gets the same port twice (until it has
/// taken half of them): two peers started at once by two threads would
/// otherwise both be told one port, and a peer that listens with
/// SO_REUSEPORT shares it with the other, each taking some of the other's
/// connections.
inline std::uint16_t FreePortOf(std::initializer_list<int> types) {
  static const std::uint16_t below = [] {
    unsigned low = 32768;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
      if (std::fscanf(f, "%u", &low) != 1) low = 32768;
      std::fclose(f);
    }
    return static_cast<std::uint16_t>(std::clamp(low, 12000u, 65535u));
  }();
  static thread_local std::minstd_rand pick{std::random_device{}()};
  static std::mutex mu;
  static std::bitset<65536> given;
  std::uniform_int_distribution<unsigned> in(10000, below - 1u);
  for (;;) {
    const auto port = static_cast<std::uint16_t>(in(pick));
    {
      std::lock_guard lock(mu);
      if (given[port]) continue;
      if (given.count() >= (below - 10000u) / 2) given.reset();
      given[port] = true;
    }
    if (std::all_of(types.begin(), types.end(), [&](int type) { return CanBind(type, port); })) return port;
  }
}

/// A port of `type` on 127.0.0.1 free a moment ago (see `FreePortOf`).
inline std::uint16_t FreePort(int type = SOCK_STREAM) { return FreePortOf({type}); }

/// True when a TCP connection to 127.0.0.1:port is accepted.
inline bool CanConnect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = LoopbackAddr(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

/// Whether a UDP socket can bind 127.0.0.1:port now (false while a socket
/// holds it).
inline bool UdpPortFree(std::uint16_t port) { return CanBind(SOCK_DGRAM, port); }

/// A port on 127.0.0.1 free a moment ago for both TCP and UDP, for a peer
/// that serves both on one port (a port free for TCP may be held by another
/// test's UDP socket).
inline std::uint16_t FreeTcpUdpPort() { return FreePortOf({SOCK_STREAM, SOCK_DGRAM}); }

}  // namespace zentra::testing
