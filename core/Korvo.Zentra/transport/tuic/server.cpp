/*
 * Accepts QUIC connections and feeds their streams and datagrams to per-version handlers.
 * Server::New prepares the transport and the version options, and Serve then builds one
 * ConnHandler per connection and starts four coroutines on it: three receive loops and the
 * authentication timer. The loops start a separate coroutine for each item, so a slow stream does
 * not hold up the next accept. These coroutines share the ConnHandler through a shared_ptr, which
 * keeps it alive until the last of them ends.
 */
#include "transport/tuic/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/net/buffered_conn.h"
#include "common/utils/uuid.h"
#include "transport/tuic/common/congestion.h"
#include "transport/tuic/v4/server.h"
#include "transport/tuic/v5/server.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::tuic {

namespace {

constexpr std::byte kVersion4{4};
constexpr std::byte kVersion5{5};

// One accepted connection and its version handlers; shared by its loops.
struct ConnHandler {
  quic::ConnectionPtr conn;
  std::shared_ptr<const ServerOption> option;
  std::array<std::uint8_t, 16> uuid{};
  std::unique_ptr<ServerHandler> v4;
  std::unique_ptr<ServerHandler> v5;
  /// The authentication window; cancelled when the connection ends.
  std::optional<asio::steady_timer> auth_timer;

  // Null stands for both an unknown version byte and a version that is not enabled, so callers
  // must check the result.
  ServerHandler* For(std::byte version) const {
    if (version == kVersion4) return v4.get();
    if (version == kVersion5) return v5.get();
    return nullptr;
  }
};
using ConnHandlerPtr = std::shared_ptr<ConnHandler>;

net::ConnPtr AsConn(const ConnHandler& h, quic::StreamPtr s) {
  return NewStreamConn(std::move(s), h.conn->LocalAddr(), h.conn->RemoteAddr(), nullptr);
}

Task<void> HandleStream(ConnHandlerPtr h, quic::StreamPtr s) {
  auto conn = net::NewBufferedConn(AsConn(*h, std::move(s)));
  // Peeking leaves the version byte in the buffer, so the handler still reads the message from its
  // start. No byte at all means the stream ended or failed first.
  auto first = co_await conn->Peek(1);
  if (first.bytes.empty()) {
    (void)conn->Close();
    co_return;
  }
  // Another byte, or a version not enabled: the stream is left as it is.
  if (auto* handler = h->For(first.bytes[0])) (void)co_await handler->HandleStream(std::move(conn));
}

Task<void> HandleUniStream(ConnHandlerPtr h, quic::StreamPtr s) {
  // Taken before `s` is moved away; it stays valid because `reader`, which now owns the stream,
  // lives to the end of this coroutine.
  auto* stream = s.get();
  auto reader = net::NewBufferedConn(AsConn(*h, std::move(s)));
  auto first = co_await reader->Peek(1);
  if (!first.bytes.empty()) {
    if (auto* handler = h->For(first.bytes[0])) (void)co_await handler->HandleUniStream(*reader);
  }
  // Reached on every path, whether a handler ran or not, so the peer is told that nothing more
  // will be read.
  stream->CancelRead(0);
}

Task<void> HandleMessage(ConnHandlerPtr h, std::string datagram) {
  if (datagram.empty()) co_return;
  // This is a view into `datagram`, which the coroutine holds by value, so the bytes outlast the
  // handler's work on them.
  auto bytes = std::as_bytes(std::span(datagram));
  if (auto* handler = h->For(bytes[0])) (void)co_await handler->HandleMessage(bytes);
}

Task<void> StreamLoop(ConnHandlerPtr h) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await h->conn->AcceptStream();
    if (!s) {
      // Wakes a pending wait in AuthenticationTimer with an error, so that it returns at once
      // instead of holding the handler until the window runs out.
      h->auth_timer->cancel();
      co_return;
    }
    asio::co_spawn(ex, HandleStream(h, std::move(*s)), asio::detached);
  }
}

Task<void> UniStreamLoop(ConnHandlerPtr h) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await h->conn->AcceptUniStream();
    if (!s) co_return;
    asio::co_spawn(ex, HandleUniStream(h, std::move(*s)), asio::detached);
  }
}

Task<void> MessageLoop(ConnHandlerPtr h) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto d = co_await h->conn->ReceiveDatagram();
    if (!d) co_return;
    asio::co_spawn(ex, HandleMessage(h, std::move(*d)), asio::detached);
  }
}

// The authentication window opens when the handshake ends, or when the
// connection gives up on it; one authenticated version keeps the connection.
Task<void> AuthenticationTimer(ConnHandlerPtr h) {
  (void)co_await h->conn->HandshakeComplete();
  // Cancelling a timer affects only waits already pending, so a connection that closed during the
  // handshake has to be caught here before a new wait begins.
  if (h->conn->CloseError()) co_return;
  h->auth_timer->expires_after(h->option->AuthenticationTimeout);
  auto [ec] = co_await h->auth_timer->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  if (h->v4 && h->v4->AuthOk()) co_return;
  if (h->v5 && h->v5->AuthOk()) co_return;
  // Neither version has authenticated by now, so each enabled handler is told. With no version
  // enabled both pointers are null and the connection stays open.
  if (h->v4) h->v4->HandleTimeout();
  if (h->v5) h->v5->HandleTimeout();
}

}  // namespace

struct Server::State {
  std::shared_ptr<const ServerOption> option;
  std::shared_ptr<const v4::ServerOption> v4;
  std::shared_ptr<const v5::ServerOption> v5;
  quic::TransportPtr transport;
};

Result<std::shared_ptr<Server>> Server::New(asio::any_io_executor ex, std::shared_ptr<const ServerOption> option,
                                            net::socket::UdpConn& socket) {
  const int fd = socket.NativeHandle();
  const int own = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // For a negative descriptor fcntl was not called and errno says nothing about it, so EBADF is
  // reported instead.
  if (own < 0) return Fail(Errorf("tuic: sharing the UDP socket: {}", std::strerror(fd < 0 ? EBADF : errno)));
  // Asio must be told the address family when it adopts a descriptor. The initial value stands if
  // the query fails, which then means IPv4.
  int domain = AF_INET;
  socklen_t len = sizeof domain;
  (void)::getsockopt(own, SOL_SOCKET, SO_DOMAIN, &domain, &len);
  const asio::ip::udp protocol = domain == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4();
  boost::system::error_code ec;
  asio::ip::udp::socket mine(ex);
  mine.assign(protocol, own, ec);
  // A failed assign leaves the duplicate outside the asio socket, so it is closed by hand; after
  // success the socket object owns it.
  if (ec) {
    ::close(own);
    return Fail(Error::FromCode(ec));
  }
  auto pc = std::make_unique<net::socket::UdpConn>(std::move(mine));
  auto s = std::make_shared<State>();
  // The socket goes in last: its read loop starts on `ex` only once the
  // server is whole, so that the server may be made on any thread.
  s->transport = quic::Transport::New(std::move(ex), nullptr, false);
  // A copy, because the shared option is const and the controller choice is applied to the
  // configuration before listening.
  auto config = option->QuicConfig;
  SelectController(option->CongestionController, config);
  if (auto listening = s->transport->Listen(option->TlsConfig, config); !listening) {
    s->transport->Close();
    return Fail(listening.error());
  }
  if (!option->Tokens.empty()) {
    auto v4 = std::make_shared<v4::ServerOption>();
    v4->TcpFn = option->TcpFn;
    v4->UdpFn = option->UdpFn;
    v4->Tokens = option->Tokens;
    v4->MaxUdpRelayPacketSize = option->MaxUdpRelayPacketSize;
    s->v4 = std::move(v4);
  }
  if (!option->Users.empty()) {
    auto v5 = std::make_shared<v5::ServerOption>();
    v5->TcpFn = option->TcpFn;
    v5->UdpFn = option->UdpFn;
    v5->Users = option->Users;
    v5->MaxUdpRelayPacketSize = option->MaxUdpRelayPacketSize;
    s->v5 = std::move(v5);
  }
  // Moved only now, since the steps above still read from `option`.
  s->option = std::move(option);
  s->transport->AddSocket(std::move(pc));
  return std::shared_ptr<Server>(new Server(std::move(s)));
}

Server::~Server() = default;

Task<Result<void>> Server::Serve() {
  auto ex = co_await asio::this_coro::executor;
  // Serve holds the state itself, so the transport and options outlast the Server object while
  // this loop is suspended.
  auto s = s_;
  for (;;) {
    auto conn = co_await s->transport->Accept();
    if (!conn) co_return Fail(conn.error());
    // Set before the handlers and loops exist, so the controller is in place before any stream of
    // this connection is handled.
    SetCongestionController(**conn, s->option->CongestionController, s->option->CWND);
    auto h = std::make_shared<ConnHandler>();
    h->conn = std::move(*conn);
    h->option = s->option;
    // A fresh identifier per connection, handed to both version handlers.
    auto id = common::utils::NewUUIDV4();
    std::copy(id.begin(), id.end(), h->uuid.begin());
    if (s->v4) h->v4 = v4::NewServerHandler(s->v4, h->conn, ex, h->uuid);
    if (s->v5) h->v5 = v5::NewServerHandler(s->v5, h->conn, ex, h->uuid);
    // Must come before the spawns: StreamLoop and AuthenticationTimer use the optional without
    // checking that it holds a timer.
    h->auth_timer.emplace(ex);
    asio::co_spawn(ex, UniStreamLoop(h), asio::detached);
    asio::co_spawn(ex, StreamLoop(h), asio::detached);
    asio::co_spawn(ex, MessageLoop(h), asio::detached);
    asio::co_spawn(ex, AuthenticationTimer(h), asio::detached);
  }
}

Result<void> Server::Close() {
  s_->transport->Close();
  return {};
}

net::Addr Server::LocalAddr() const { return s_->transport->LocalAddr(); }

}  // namespace zentra::transport::tuic
