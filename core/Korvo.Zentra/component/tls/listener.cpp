#include "component/tls/listener.h"

#include <exception>
#include <optional>
#include <set>

#include <boost/asio/experimental/channel.hpp>

#include "common/errors/stack.h"
#include "log/log.h"

namespace zentra::component::tls {

namespace net = common::net;
using net::socket::TcpListener;

namespace {

class PlainListener final : public Listener {
 public:
  PlainListener(TcpListener inner, Config config) : inner_(std::move(inner)), config_(std::move(config)) {}
  ~PlainListener() override { inner_.Close(); }

  Task<Result<std::unique_ptr<Conn>>> Accept() override {
    auto accepted = co_await inner_.Accept();
    if (!accepted) co_return Fail(accepted.error());
    co_return Server(std::move(*accepted), config_);
  }
  net::Addr Addr() const override { return inner_.LocalAddr(); }
  Result<void> Close() override {
    inner_.Close();
    return {};
  }

 private:
  TcpListener inner_;
  Config config_;
};

std::string FaultText(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

using Handed = asio::experimental::channel<void(boost::system::error_code, std::unique_ptr<Conn>)>;

// What the accept loop and the handshake tasks share with the listener; they
// may outlive it.
struct HttpsState {
  HttpsState(TcpListener l, HttpServer s, Config c)
      : inner(std::move(l)), server(std::move(s)), config(std::move(c)) {}
  TcpListener inner;
  HttpServer server;
  Config config;
  std::optional<Handed> handed;  // no storage: a handler waits for a taker
  std::optional<Error> err;      // what Accept gives once `handed` is closed
  std::set<Conn*> handshaking;   // closed when the listener closes
  bool started = false;
  bool closed = false;
};

// The handshake of one accepted connection; HTTP/2 is served here, anything
// else is handed out. A failed handshake closes the connection.
Task<void> Handle(std::shared_ptr<HttpsState> state, net::ConnPtr accepted) {
  auto conn = Server(std::move(accepted), state->config);
  const auto timeout = HandshakeTimeout(state->server);
  if (timeout) conn->SetDeadline(net::Clock::now() + std::chrono::duration_cast<net::Clock::duration>(*timeout));
  state->handshaking.insert(conn.get());
  auto done = co_await conn->Handshake();
  state->handshaking.erase(conn.get());
  if (!done || state->closed) {
    (void)conn->Close();
    co_return;
  }
  if (timeout) conn->SetDeadline(net::kNoDeadline);
  if (conn->State().negotiated_protocol == "h2") {
    co_await ServeHttp2(*conn, state->server);
    co_await conn->Shutdown();
    (void)conn->Close();
    co_return;
  }
  // A listener closed meanwhile fails the hand-over; the connection then
  // goes with the failed send.
  (void)co_await state->handed->async_send(boost::system::error_code{}, std::move(conn), asio::as_tuple(asio::use_awaitable));
}

// Waiting hand-overs fail (their connections close with them); waiting and
// later receives fail too.
void EndHandOver(Handed& handed) {
  handed.cancel();
  handed.close();
}

void ReportFault(std::exception_ptr fault) {
  if (fault) log::Errorln("https server panic: {}\n{}", FaultText(fault), common::errors::StackText());
}

Task<void> AcceptLoop(std::shared_ptr<HttpsState> state) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto accepted = co_await state->inner.Accept();
    if (!accepted) {
      if (!state->err) state->err = accepted.error();
      EndHandOver(*state->handed);
      co_return;
    }
    if (state->closed) continue;  // the acceptor fails next
    asio::co_spawn(ex, Handle(state, std::move(*accepted)), ReportFault);
  }
}

class HttpsListener final : public Listener {
 public:
  explicit HttpsListener(std::shared_ptr<HttpsState> state) : state_(std::move(state)) {}
  ~HttpsListener() override { (void)Close(); }

  Task<Result<std::unique_ptr<Conn>>> Accept() override {
    auto state = state_;
    if (!state->started && !state->closed) {
      state->started = true;
      auto ex = co_await asio::this_coro::executor;
      state->handed.emplace(ex, 0);
      asio::co_spawn(ex, AcceptLoop(state), ReportFault);
    }
    if (!state->handed) co_return Fail(state->err.value_or(net::ErrClosed));
    auto [ec, conn] = co_await state->handed->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !conn) co_return Fail(state->err.value_or(net::ErrClosed));
    co_return std::move(conn);
  }
  net::Addr Addr() const override { return state_->inner.LocalAddr(); }
  Result<void> Close() override {
    auto& s = *state_;
    if (s.closed) return {};
    s.closed = true;
    if (!s.err) s.err = net::ErrClosed;
    // Handshakes under way end now; so do hand-overs nobody took.
    for (Conn* c : std::set<Conn*>(s.handshaking)) (void)c->Close();
    if (s.handed) EndHandOver(*s.handed);
    s.inner.Close();
    return {};
  }

 private:
  std::shared_ptr<HttpsState> state_;
};

}  // namespace

ListenerPtr NewListener(TcpListener listener, Config config) {
  return std::make_unique<PlainListener>(std::move(listener), std::move(config));
}

ListenerPtr NewListenerForHttps(TcpListener listener, HttpServer server, Config config) {
  return std::make_unique<HttpsListener>(
      std::make_shared<HttpsState>(std::move(listener), std::move(server), std::move(config)));
}

namespace {
Task<void> ServeOne(std::unique_ptr<Conn> conn, std::shared_ptr<const HttpServer> server) {
  co_await ServeHttp1(*conn, *server);
  co_await conn->Shutdown();
  (void)conn->Close();
}
}  // namespace

Task<void> ServeHttps(Listener& listener, HttpServer server) {
  auto ex = co_await asio::this_coro::executor;
  // Connections keep the server alive past the loop.
  auto shared = std::make_shared<const HttpServer>(std::move(server));
  for (;;) {
    auto conn = co_await listener.Accept();
    if (!conn) co_return;
    asio::co_spawn(ex, ServeOne(std::move(*conn), shared), asio::detached);
  }
}

}  // namespace zentra::component::tls
