#include "common/net/socket/tcp_conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#if !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "TcpConn::Adopt knows the flags of Asio's epoll socket service only"
#endif

namespace zentra::common::net::socket {

namespace {

// Asio keeps what it knows of a socket in flags of its implementation record,
// which only a derived class can name. These are the flags of its reactive
// (epoll) socket service, the one this build of Asio uses on Linux.
class SocketState : public asio::ip::tcp::socket {
 public:
  static asio::detail::socket_ops::state_type& Of(asio::ip::tcp::socket& s) {
    return (s.*&SocketState::impl_).get_implementation().state_;
  }
};

// Asio's reactor remembers per socket whether a read is worth trying at
// once, before any readiness is reported: it stops trying after a read of its
// own drained the socket and starts again at the next readiness. The flag and
// the lock around it are private to the reactor; these name them.
using DescriptorState = asio::detail::epoll_reactor::descriptor_state;
struct TrySpeculative {
  using type = bool (DescriptorState::*)[asio::detail::epoll_reactor::max_ops];
  friend type Member(TrySpeculative);
};
struct DescriptorMutex {
  using type = asio::detail::conditionally_enabled_mutex DescriptorState::*;
  friend type Member(DescriptorMutex);
};
template <class Tag, typename Tag::type kMember>
struct Expose {
  friend typename Tag::type Member(Tag) { return kMember; }
};
template struct Expose<TrySpeculative, &DescriptorState::try_speculative_>;
template struct Expose<DescriptorMutex, &DescriptorState::mutex_>;

class SocketReactorData : public asio::ip::tcp::socket {
 public:
  static DescriptorState* Of(asio::ip::tcp::socket& s) {
    return (s.*&SocketReactorData::impl_).get_implementation().reactor_data_;
  }
};

void NonBlockingOnce(asio::ip::tcp::socket& s) {
  // Splicing works on the descriptor itself, which must not block. Asio's own
  // operations keep behaving as before.
  if (s.native_non_blocking()) return;
  boost::system::error_code ec;
  s.native_non_blocking(true, ec);
}

}  // namespace

TcpConn::TcpConn(asio::ip::tcp::socket s) : SocketConn(std::move(s), "tcp") {
  boost::system::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  NonBlockingOnce(socket_);
}

TcpConn::TcpConn(asio::ip::tcp::socket s, Known known)
    : SocketConn(std::move(s), std::move(known.local), std::move(known.remote)) {
  boost::system::error_code ec;
  if (!known.no_delay) socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  NonBlockingOnce(socket_);
}

Result<asio::ip::tcp::socket> TcpConn::Adopt(const asio::any_io_executor& ex, int fd, bool v6) {
  asio::ip::tcp::socket s(ex);
  boost::system::error_code ec;
  s.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(Error::FromCode(ec));
  }
  namespace ops = asio::detail::socket_ops;
  auto& state = SocketState::Of(s);
  state = static_cast<ops::state_type>((state | ops::user_set_non_blocking | ops::internal_non_blocking) &
                                       ~ops::possible_dup);
  return s;
}

TcpConn::~TcpConn() {
  boost::system::error_code ec;
  socket_.close(ec);
}

Task<Result<std::unique_ptr<TcpConn>>> TcpConn::Dial(const Addr& to) {
  auto ip = ToAsioAddress(to);
  if (!ip) co_return Fail(ip.error());
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({*ip, to.port}, kAwait);
  if (ec) co_return Fail(Error::FromCode(ec));
  co_return std::make_unique<TcpConn>(std::move(s));
}

std::optional<Error> TcpConn::ReadGate() const {
  if (closed_) return ErrClosed;
  if (eof_) return ErrEof;
  if (failed_errno_ != 0) return read_.Map(boost::system::error_code(failed_errno_, boost::system::system_category()), false);
  if (read_.Passed()) return ErrDeadlineExceeded;
  return std::nullopt;
}

Result<std::size_t> TcpConn::ReadNow(std::span<std::byte> into) {
  if (auto e = ReadGate()) return Fail(*e);
  // Nothing came since the socket was last read dry: no look is needed.
  if (!MaybeReadable()) return std::size_t{0};
  return Receive(into, true);
}

Result<std::size_t> TcpConn::Receive(std::span<std::byte> into, bool keep_failure) {
  if (into.empty()) return std::size_t{0};
  const ssize_t n = ::recv(socket_.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
  // Only a read that would block proves the socket dry (and spares Asio's
  // next read its own try): a shorter one may have stopped at the peer's
  // end of stream, whose readiness came with the bytes, and a read queued
  // for the next readiness would wait for ever.
  if (n > 0) return static_cast<std::size_t>(n);
  if (n == 0) return Fail(ReadFailure(asio::error::eof));
  const int e = errno;
  if (e == EINTR) return std::size_t{0};
  if (e == EAGAIN || e == EWOULDBLOCK) {
    NoteDrained();
    return std::size_t{0};
  }
  if (keep_failure) failed_errno_ = e;
  return Fail(read_.Map(boost::system::error_code(e, boost::system::system_category()), closed_));
}

Task<Result<std::size_t>> TcpConn::Read(std::span<std::byte> into) {
  if (auto e = ReadGate()) co_return Fail(*e);
  if (read_.HasDeadline() && !into.empty() && MaybeReadable()) {
    // Bytes already there are taken without arming the deadline's timer (a
    // handshake reads under one at every step); after a read that drained
    // the socket, with no readiness since, there is nothing to take.
    auto now = Receive(into, false);
    if (!now || *now > 0) co_return now;
  }
  auto pending = read_.Begin();
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), read_.Token());
  if (ec && n == 0) co_return Fail(ReadFailure(ec));
  co_return n;
}

Task<Result<std::size_t>> TcpConn::Write(std::span<const std::byte> from) {
  if (closed_) co_return Fail(ErrClosed);
  if (write_.Passed()) co_return Fail(ErrDeadlineExceeded);
  std::size_t sent = 0;
  if (write_.HasDeadline() && !from.empty()) {
    // What the socket takes at once leaves without arming the deadline's
    // timer; only a rest that must wait arms it.
    const ssize_t n = ::send(socket_.native_handle(), from.data(), from.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      co_return Fail(write_.Map(boost::system::error_code(errno, boost::system::system_category()), closed_));
    if (n > 0) sent = static_cast<std::size_t>(n);
    if (sent == from.size()) co_return sent;
  }
  auto pending = write_.Begin();
  auto rest = from.subspan(sent);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(rest.data(), rest.size()), write_.Token());
  if (ec) co_return Fail(write_.Map(ec, closed_));
  co_return sent + n;
}

// A one-byte peek rather than a plain readiness wait: a peek is an ordinary
// read operation, so readiness that came before the wait is not missed.
Task<Result<void>> TcpConn::WaitReadable() {
  if (auto e = ReadGate()) co_return Fail(*e);
  auto pending = read_.Begin();
  std::byte first;
  auto [ec, n] = co_await socket_.async_receive(asio::buffer(&first, 1), asio::socket_base::message_peek,
                                                read_.Token());
  // The peek consumes end of stream and errors as far as the reactor is
  // concerned (a read after it would wait for an edge that came already), so
  // they are reported here, as a read would report them.
  if (ec) co_return Fail(ReadFailure(ec));
  co_return Result<void>{};
}

void TcpConn::WhenReadable(Done<void> done) {
  // The same peek as `WaitReadable`, completed into a plain handler.
  auto fail_soon = [&](Error e) {
    asio::post(socket_.get_executor(), [done = std::move(done), e = std::move(e)]() mutable { done(Fail(e)); });
  };
  if (auto e = ReadGate()) return fail_soon(std::move(*e));
  read_.BeginDetached();
  socket_.async_receive(asio::buffer(&peeked_, 1), asio::socket_base::message_peek,
                        asio::bind_cancellation_slot(read_.Slot(), [this, done = std::move(done)](
                                                                       const boost::system::error_code& ec,
                                                                       std::size_t) mutable {
                          read_.End();
                          if (ec)
                            done(Fail(ReadFailure(ec)));
                          else
                            done(Result<void>{});
                        }));
}

void TcpConn::WhenReceived(std::span<std::byte> into, Done<std::size_t> done) {
  if (auto e = ReadGate()) {
    asio::post(socket_.get_executor(), [done = std::move(done), e = std::move(*e)]() mutable { done(Fail(e)); });
    return;
  }
  read_.BeginDetached();
  socket_.async_receive(asio::buffer(into.data(), into.size()),
                        asio::bind_cancellation_slot(read_.Slot(), [this, asked = into.size(), done = std::move(done)](
                                                                       const boost::system::error_code& ec,
                                                                       std::size_t n) mutable {
                          read_.End();
                          if (ec || n == 0) return done(Fail(ReadFailure(ec ? ec : asio::error::eof)));
                          // Asio takes a short read for a drained socket; the
                          // peer's end of stream may have come with these
                          // bytes, so the next read looks first.
                          if (n < asked) NoteMaybeReadable();
                          done(n);
                        }));
}

void TcpConn::NoteNothingToRead(asio::ip::tcp::socket& s) {
  // As Asio's own draining read does: the next read or peek is queued for
  // readiness without a try that would only hear that it would block.
  DescriptorState* d = SocketReactorData::Of(s);
  if (d == nullptr) return;
  asio::detail::conditionally_enabled_mutex::scoped_lock lock(d->*Member(DescriptorMutex{}));
  (d->*Member(TrySpeculative{}))[asio::detail::epoll_reactor::read_op] = false;
}

void TcpConn::NoteDrained() { NoteNothingToRead(socket_); }

bool TcpConn::MaybeReadable() {
  // False only while no readiness came since a read drained the socket.
  DescriptorState* d = SocketReactorData::Of(socket_);
  if (d == nullptr) return true;
  asio::detail::conditionally_enabled_mutex::scoped_lock lock(d->*Member(DescriptorMutex{}));
  return (d->*Member(TrySpeculative{}))[asio::detail::epoll_reactor::read_op];
}

void TcpConn::NoteMaybeReadable() {
  DescriptorState* d = SocketReactorData::Of(socket_);
  if (d == nullptr) return;
  asio::detail::conditionally_enabled_mutex::scoped_lock lock(d->*Member(DescriptorMutex{}));
  (d->*Member(TrySpeculative{}))[asio::detail::epoll_reactor::read_op] = true;
}

Task<Result<void>> TcpConn::WaitWritable() {
  return write_.WaitReady(socket_, asio::socket_base::wait_write, closed_);
}

Result<void> TcpConn::Close() {
  auto ec = CloseSocket();
  held_.reset();
  if (!ec) return Fail(ec.error());
  if (*ec) return Fail(Error::FromCode(*ec));
  return {};
}

Result<void> TcpConn::CloseWrite() {
  if (closed_) return Fail(ErrClosed);
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return Fail(Error::FromCode(ec));
  return {};
}

Result<TcpListener> TcpListener::Listen(const asio::any_io_executor& ex, const Addr& at) {
  auto ip = ToAsioAddress(at);
  if (!ip) return Fail(ip.error());
  asio::ip::tcp::acceptor a(ex);
  boost::system::error_code ec;
  asio::ip::tcp::endpoint ep(*ip, at.port);
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Error::FromCode(ec));
  return TcpListener(std::move(a));
}

Task<Result<std::unique_ptr<TcpConn>>> TcpListener::Accept() {
  auto [ec, s] = co_await acceptor_.async_accept(kAwait);
  if (ec) co_return Fail(ec == asio::error::operation_aborted ? ErrClosed : Error::FromCode(ec));
  co_return std::make_unique<TcpConn>(std::move(s));
}

Addr TcpListener::LocalAddr() const {
  boost::system::error_code ec;
  const auto ep = acceptor_.local_endpoint(ec);
  return FromEndpoint("tcp", ep.address(), ep.port());
}

void TcpListener::Close() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

}  // namespace zentra::common::net::socket
