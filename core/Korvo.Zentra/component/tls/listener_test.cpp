#include "component/tls/listener.h"

#include <gtest/gtest.h>

#include "component/tls/conn_testing.h"

namespace zentra::component::tls {
namespace {

using namespace std::chrono_literals;
namespace net = common::net;
using net::socket::TcpConn;
using net::socket::TcpListener;

struct Accepted {
  Result<void> accept;
  ConnectionState state;
  std::string got;
};

// Accepts one connection and echoes what arrives until the client ends.
Task<void> AcceptAndEcho(Listener& listener, Accepted& out) {
  auto conn = co_await listener.Accept();
  if (!conn) {
    out.accept = Fail(conn.error());
    co_return;
  }
  std::array<std::byte, 1024> buf;
  auto n = co_await (*conn)->Read(buf);
  out.state = (*conn)->State();
  if (n) {
    out.got.assign(reinterpret_cast<const char*>(buf.data()), *n);
    co_await (*conn)->Write(std::span(buf.data(), *n));
  }
  co_await (*conn)->Shutdown();
  (void)(*conn)->Close();
}

Config ClientConfig(std::vector<std::string> alpn) {
  Config c;
  c.insecure_skip_verify = true;
  c.next_protos = std::move(alpn);
  return c;
}

TEST(NewListener, AcceptsServerConnections) {
  asio::io_context io;
  auto tcp = TcpListener::Listen(io.get_executor(), {"tcp", "127.0.0.1", 0});
  const auto at = tcp->LocalAddr();
  auto config = tlstest::ServerConfig();
  config.next_protos = {"h2", "http/1.1"};
  auto listener = NewListener(std::move(*tcp), config);
  EXPECT_EQ(listener->Addr(), at);
  Accepted server;
  tlstest::Outcome client;
  asio::co_spawn(io, AcceptAndEcho(*listener, server), asio::detached);
  const auto client_config = ClientConfig({"h2"});  // the client keeps a reference
  asio::co_spawn(io, tlstest::DriveClient(at, client_config, "hi", nullptr, nullptr, client), asio::detached);
  io.run();
  ASSERT_TRUE(server.accept);
  EXPECT_EQ(server.got, "hi");
  EXPECT_EQ(server.state.negotiated_protocol, "h2");
  EXPECT_EQ(client.echoed, "hi");
}

// Dials and sends `bytes` without speaking TLS; reads until the server ends.
Task<void> RawClient(net::Addr at, std::string bytes, Result<std::size_t>& read) {
  auto conn = co_await TcpConn::Dial(at);
  if (!bytes.empty()) co_await (*conn)->Write(std::as_bytes(std::span(bytes.data(), bytes.size())));
  // Only a server that never ends the connection lets this deadline pass.
  (*conn)->SetReadDeadline(net::Clock::now() + 20s);
  std::array<std::byte, 256> buf;
  do read = co_await (*conn)->Read(buf);
  while (read);
}

// The good client comes once the silent one was cut off; the listener closes
// after it.
Task<void> GoodClientAfter(Listener& listener, Result<std::size_t>& silent, tlstest::Outcome& client) {
  const auto at = listener.Addr();
  asio::steady_timer wait(co_await asio::this_coro::executor);
  while (silent) {
    wait.expires_after(20ms);
    co_await wait.async_wait(asio::use_awaitable);
  }
  const auto config = ClientConfig({"http/1.1"});
  std::string message = "hello";
  std::function<void(Conn&)> prepare;
  tlstest::MakeClient make;
  co_await tlstest::DriveClient(at, config, std::move(message), std::move(prepare), std::move(make), client);
  (void)listener.Close();
}

// A client whose handshake fails, and one that never starts it, are closed and
// never handed out; the next good HTTP/1.1 client is.
TEST(NewListenerForHttps, HandsOutOnlyHandshakenHttp1) {
  asio::io_context io;
  auto tcp = TcpListener::Listen(io.get_executor(), {"tcp", "127.0.0.1", 0});
  const auto at = tcp->LocalAddr();
  HttpServer server;
  server.read_header_timeout = 200ms;
  auto config = tlstest::ServerConfig();
  config.next_protos = {"h2", "http/1.1"};
  auto listener = NewListenerForHttps(std::move(*tcp), server, config);
  Result<std::size_t> garbage = 0, silent = 0;
  Accepted accepted;
  tlstest::Outcome client;
  asio::co_spawn(io, RawClient(at, "GET / HTTP/1.1\r\n\r\n", garbage), asio::detached);
  asio::co_spawn(io, RawClient(at, "", silent), asio::detached);
  asio::co_spawn(io, AcceptAndEcho(*listener, accepted), asio::detached);
  asio::co_spawn(io, GoodClientAfter(*listener, silent, client), asio::detached);
  io.run();
  ASSERT_FALSE(garbage);
  ASSERT_FALSE(silent);
  EXPECT_FALSE(net::IsTimeout(silent.error())) << "the handshake time-out did not cut the silent client";
  ASSERT_TRUE(accepted.accept) << accepted.accept.error().Text();
  EXPECT_TRUE(accepted.state.handshake_complete);
  EXPECT_EQ(accepted.state.negotiated_protocol, "http/1.1");
  EXPECT_EQ(accepted.got, "hello");
  EXPECT_EQ(client.echoed, "hello");
}

Task<void> AcceptThenClose(Listener& early, Listener& l, net::Addr at, Result<std::unique_ptr<Conn>>& after_early,
                           Result<std::unique_ptr<Conn>>& first, Result<std::unique_ptr<Conn>>& second,
                           const Config& config, tlstest::Outcome& a, tlstest::Outcome& b) {
  after_early = co_await early.Accept();
  // The first Accept starts the loop; one client is taken, the other's
  // connection waits for a taker until Close.
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, tlstest::DriveClient(at, config, "", nullptr, nullptr, a), asio::detached);
  asio::co_spawn(ex, tlstest::DriveClient(at, config, "", nullptr, nullptr, b), asio::detached);
  first = co_await l.Accept();
  asio::steady_timer wait(ex, 100ms);
  co_await wait.async_wait(asio::use_awaitable);
  (void)l.Close();
  second = co_await l.Accept();
  if (first) (void)(*first)->Close();
}

// Both clients end: one through its accepted connection, the other because
// Close closed the connection nobody took.
TEST(NewListenerForHttps, CloseEndsAcceptAndPendingHandovers) {
  asio::io_context io;
  auto tcp = TcpListener::Listen(io.get_executor(), {"tcp", "127.0.0.1", 0});
  auto early = NewListenerForHttps(std::move(*tcp), HttpServer{}, tlstest::ServerConfig());
  ASSERT_TRUE(early->Close());
  tcp = TcpListener::Listen(io.get_executor(), {"tcp", "127.0.0.1", 0});
  const auto at = tcp->LocalAddr();
  auto listener = NewListenerForHttps(std::move(*tcp), HttpServer{}, tlstest::ServerConfig());

  Result<std::unique_ptr<Conn>> first = nullptr, second = nullptr, after_early = nullptr;
  tlstest::Outcome a, b;
  const auto config = ClientConfig({"http/1.1"});
  asio::co_spawn(io, AcceptThenClose(*early, *listener, at, after_early, first, second, config, a, b), asio::detached);
  io.run();
  ASSERT_FALSE(after_early);
  EXPECT_EQ(after_early.error(), net::ErrClosed);
  ASSERT_TRUE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), net::ErrClosed);
}

}  // namespace
}  // namespace zentra::component::tls
