#include "listener/inbound/packet.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>

#include "common/coro/io_pool.h"
#include "common/coro/thread_loop.h"
#include "listener/inbound/inbound.h"

namespace zentra::listener::inbound {
namespace {

namespace socket = common::net::socket;

// A plain client socket on loopback with a receive timeout.
struct Client {
  Client() : io(), s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    timeval tv{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  std::string Receive() {
    std::array<char, 256> buf{};
    boost::system::error_code ec;
    auto n = s.receive(asio::buffer(buf), 0, ec);
    return ec ? "error: " + ec.message() : std::string(buf.data(), n);
  }
  asio::io_context io;
  asio::ip::udp::socket s;
};

TEST(PacketSocket, RepliesFromAnyContextAndClosesBeforeReturning) {
  auto& pool = common::coro::IoPool::Get();
  auto& home = pool.NextBesideHome();
  auto opened = ListenPacketPlain("127.0.0.1:0", &home);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto sock = std::make_shared<PacketSocket>(std::move(*opened));
  EXPECT_EQ(&asio::query(sock->Executor(), asio::execution::context), &home);
  const auto port = sock->LocalAddr().port;
  Client client;
  const auto to = client.s.local_endpoint();

  // From a context that is not the socket's (a hop), and from the socket's own
  // (in place): the caller's bytes go out as they lie.
  common::coro::ThreadLoop other;
  auto send = [](PacketSocketPtr s, std::string text, asio::ip::udp::endpoint to) -> Task<Result<std::size_t>> {
    co_return co_await s->SendTo(std::as_bytes(std::span(text)), to);
  };
  EXPECT_EQ(other.Run(send(sock, "from afar", to)).value(), 9u);
  EXPECT_EQ(client.Receive(), "from afar");
  auto on_home = asio::co_spawn(home, send(sock, "at home", to), asio::use_future);
  EXPECT_EQ(on_home.get().value(), 7u);
  EXPECT_EQ(client.Receive(), "at home");

  // Closed from this (non-pool) thread: the port is free at once, and later
  // sends fail instead of reaching a closed socket.
  sock->Close();
  auto again = ListenPacketPlain("127.0.0.1:" + std::to_string(port), &home);
  EXPECT_TRUE(again) << (again ? "" : again.error().Text());
  auto late = other.Run(send(sock, "late", to));
  EXPECT_FALSE(late.has_value());
  common::coro::RunOn(home.get_executor(), [&again] { again->reset(); });
}

}  // namespace
}  // namespace zentra::listener::inbound
