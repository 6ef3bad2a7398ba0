#include "component/dialer/socket_dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <system_error>

#include "common/net/socket/tcp_conn.h"
#include "common/net/socket/udp_conn.h"
#include "common/netip/asio.h"
#include "common/once/once.h"
#include "log/log.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace zentra::component::dialer {

namespace net = common::net;

namespace {

Error SocketErrno(int e) { return Error::FromCode(std::error_code(e, std::system_category())); }

common::once::Once mptcp_fallback_note;

// A socket of the family of `to`, or of plain TCP when the kernel has no
// multipath TCP.
Result<int> OpenSocket(bool stream, const Addr& to, bool mptcp) {
  const int family = to.Is4() ? AF_INET : AF_INET6;
  const int type = (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK;
  if (stream && mptcp) {
    const int fd = ::socket(family, type, IPPROTO_MPTCP);
    if (fd >= 0) return fd;
    const int e = errno;
    if (e != EPROTONOSUPPORT && e != EINVAL && e != ENOPROTOOPT && e != EAFNOSUPPORT) return Fail(SocketErrno(e));
    mptcp_fallback_note.Do([&] {
      log::Warnln("multipath TCP is not available on this system ({}), dialing plain TCP", SocketErrno(e).Text());
    });
  }
  const int fd = ::socket(family, type, 0);
  if (fd < 0) return Fail(SocketErrno(errno));
  return fd;
}

// Cancels the socket's pending operation when `ctx` ends, on the socket's
// executor; withdrawn when the guard goes.
class CancelOnDone {
 public:
  template <class Socket>
  CancelOnDone(const context::Context& ctx, Socket& s) : alive_(std::make_shared<bool>(true)) {
    auto ex = s.get_executor();
    auto alive = alive_;
    stop_ = ctx.AfterFunc([alive, ex, sp = &s] {
      asio::post(ex, [alive, sp] {
        boost::system::error_code ec;
        if (*alive) sp->cancel(ec);
      });
    });
  }
  ~CancelOnDone() {
    *alive_ = false;
    stop_();
  }
  CancelOnDone(const CancelOnDone&) = delete;

 private:
  std::shared_ptr<bool> alive_;
  std::function<bool()> stop_;
};

Result<void> RunControls(const SocketDialer& d, const std::string& network, const AddrPort& to, int fd) {
  for (const auto& control : d.controls)
    if (auto r = control(network, to, fd); !r) return r;
  return {};
}

}  // namespace

bool IsMultipath(int fd) {
  int proto = 0;
  socklen_t len = sizeof(proto);
  return getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len) == 0 && proto == IPPROTO_MPTCP;
}

Task<Result<net::ConnPtr>> DialSocket(const context::Context& ctx, std::string network, AddrPort to,
                                      SocketDialer d) {
  if (auto err = ctx.Err()) co_return Fail(*err);
  const bool stream = network.starts_with("tcp");
  auto fd = OpenSocket(stream, to.Addr(), d.mpTcp);
  if (!fd) co_return Fail(fd.error());
  auto ex = co_await asio::this_coro::executor;
  const auto endpoint_ip = common::netip::ToAsio(to.Addr());
  if (!stream) {
    asio::ip::udp::socket s(ex);
    boost::system::error_code ec;
    s.assign(endpoint_ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), *fd, ec);
    if (ec) co_return (::close(*fd), Fail(Error::FromCode(ec)));
    if (auto r = RunControls(d, network, to, *fd); !r) co_return Fail(r.error());
    s.connect({endpoint_ip, to.Port()}, ec);  // sends nothing
    if (ec) co_return Fail(Error::FromCode(ec));
    co_return std::make_unique<net::socket::ConnectedUdpConn>(std::move(s));
  }
  auto adopted = net::socket::TcpConn::Adopt(ex, *fd, !endpoint_ip.is_v4());
  if (!adopted) co_return Fail(adopted.error());
  auto& s = *adopted;
  // Not connected yet: nothing to read until readiness says so, and the
  // first wait for the far end's bytes need not try a read first.
  net::socket::TcpConn::NoteNothingToRead(s);
  boost::system::error_code ec;
  (void)keepalive::SetKeepAliveConfig(*fd, d.keepAlive);
  if (d.fastOpen) {
    const int one = 1;
    if (::setsockopt(*fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof(one)) != 0) co_return Fail(SocketErrno(errno));
  }
  if (auto r = RunControls(d, network, to, *fd); !r) co_return Fail(r.error());
  std::shared_ptr<void> registration;
  AddrPort local;
  if (d.watcher) {
    // The watcher issues connect(2) and notes the socket's ends at once; the
    // handshake then ends when the socket turns writable.
    auto started = d.watcher->Connect(ctx, *fd, to);
    registration = std::move(started.registration);
    local = started.local;
    if (started.error != 0 && started.error != EINPROGRESS) co_return Fail(SocketErrno(started.error));
    if (started.error == EINPROGRESS && to.Addr().Unmap().IsLoopback()) {
      // On loopback the handshake has most often ended inside connect(2):
      // one look spares the wait for writability and its round through the
      // reactor. A refused connect shows as an error there at once.
      pollfd p{*fd, POLLOUT, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        started.error = 0;
        if ((p.revents & (POLLERR | POLLHUP)) != 0) {
          // What the wait below would have read once the socket turned ready.
          int error = 0;
          socklen_t len = sizeof error;
          if (::getsockopt(*fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
          if (error != 0) ec = boost::system::error_code(error, boost::system::system_category());
        }
      }
    }
    if (started.error == EINPROGRESS) {
      CancelOnDone guard(ctx, s);
      auto [wec] = co_await s.async_wait(asio::ip::tcp::socket::wait_write, kAwait);
      ec = wec;
      int error = 0;
      socklen_t len = sizeof error;
      if (!ec && ::getsockopt(*fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
      if (!ec && error != 0) ec = boost::system::error_code(error, boost::system::system_category());
    }
  } else {
    CancelOnDone guard(ctx, s);
    auto [cec] = co_await s.async_connect({endpoint_ip, to.Port()}, kAwait);
    ec = cec;
  }
  if (ec) {
    if (auto err = ctx.Err()) co_return Fail(*err);
    co_return Fail(Error::FromCode(ec));
  }
  // The far end is where we connected; the near end is asked for only when
  // the watcher did not see it.
  net::socket::TcpConn::Known known;
  known.remote = net::socket::FromEndpoint("tcp", endpoint_ip, to.Port());
  if (local.IsValid()) {
    known.local = net::socket::FromEndpoint("tcp", common::netip::ToAsio(local.Addr()), local.Port());
  } else {
    const auto l = s.local_endpoint(ec);
    known.local = net::socket::FromEndpoint("tcp", l.address(), l.port());
  }
  auto conn = std::make_unique<net::socket::TcpConn>(std::move(s), std::move(known));
  if (registration) conn->Hold(std::move(registration));
  co_return conn;
}

}  // namespace zentra::component::dialer
