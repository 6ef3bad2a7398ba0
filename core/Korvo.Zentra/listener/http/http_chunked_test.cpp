#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/net/deadline/pipe.h"
#include "common/net/socket/loopback.h"
#include "listener/http/http.h"

namespace zentra::listener::http {
namespace {

// Records the hosts it is asked for; each upstream answers 200 at once and
// swallows what it is sent.
class AnsweringTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    hosts.push_back(m->Host);
    std::shared_ptr<net::Conn> up(std::move(conn));
    asio::co_spawn(co_await asio::this_coro::executor, Drain(up), asio::detached);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    (void)co_await up->Write(std::as_bytes(std::span(reply)));
  }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTable& NatTable() override { std::abort(); }
  std::vector<std::string> hosts;

 private:
  static Task<void> Drain(std::shared_ptr<net::Conn> c) {
    std::array<std::byte, 4096> buf;
    while (co_await c->Read(buf)) {
    }
  }
};

// A chunk size so large that its framing would wrap around must not end the
// body early: what follows is no new request.
TEST(HttpChunked, OversizedChunkSizeSmugglesNoRequest) {
  AnsweringTunnel tunnel;
  std::string got;
  common::net::socket::RunTask([&](asio::any_io_executor ex) -> Task<void> {
    auto [client, server] = common::net::deadline::Pipe(ex);
    asio::co_spawn(ex, HandleConn(std::move(server), tunnel, nullptr, {}), asio::detached);
    const std::string req =
        "POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nProxy-Connection: keep-alive\r\n"
        "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffe\r\n0\r\n\r\n"
        "GET http://b.test/ HTTP/1.1\r\nHost: b.test\r\n\r\n";
    (void)co_await client->Write(std::as_bytes(std::span(req)));
    std::array<std::byte, 4096> buf;
    for (;;) {
      auto n = co_await client->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  });
  for (const auto& h : tunnel.hosts) EXPECT_NE(h, "b.test");
  EXPECT_EQ(got.find(" 200 "), std::string::npos) << got;
}

}  // namespace
}  // namespace zentra::listener::http
