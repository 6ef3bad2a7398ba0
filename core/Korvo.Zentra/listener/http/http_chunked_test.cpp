/*
 * Checks that the HTTP inbound refuses requests with ambiguous or oversized framing, and that
 * hop-by-hop removal copes with very long lists. The framing tests write raw bytes into one end of
 * a pipe while HandleConn serves the other, then read until that read fails. The bytes received
 * show the answer, and the tunnel's host list shows whether a request got as far as an upstream.
 * The header test calls RemoveHopByHopHeaders directly.
 */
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
    // Shared because Drain may go on reading after this coroutine has returned.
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
    // The chunk size is 2^64 - 2, so adding the 2 bytes of its closing CRLF in 64 bits gives 0.
    // The body would then seem to end at the "0" chunk, leaving the GET for b.test as the next
    // request; keep-alive is asked for so that it could be served.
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

// Sends `req` as a client and gives everything the inbound answers.
std::string Exchange(AnsweringTunnel& tunnel, const std::string& req) {
  std::string got;
  common::net::socket::RunTask([&](asio::any_io_executor ex) -> Task<void> {
    auto [a, server] = common::net::deadline::Pipe(ex);
    // Shared with the writer task, which may outlast the read loop. That task holds `req` by
    // reference, so the string must outlive it.
    std::shared_ptr<net::Conn> client(std::move(a));
    asio::co_spawn(ex, HandleConn(std::move(server), tunnel, nullptr, {}), asio::detached);
    // The request goes in its own task: the inbound may answer before it
    // has read all of it.
    asio::co_spawn(
        ex, [](std::shared_ptr<net::Conn> c, const std::string& r) -> Task<void> { (void)co_await c->Write(std::as_bytes(std::span(r))); }(client, req),
        asio::detached);
    std::array<std::byte, 4096> buf;
    for (;;) {
      auto n = co_await client->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    client->Close();
  });
  return got;
}

TEST(HttpInbound, AmbiguousOrOversizedHeadsAreRefusedNotForwarded) {
  std::string many = "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n";
  for (int i = 0; i < 2000; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  // In order: a bare LF inside a header line, a length with trailing letters, both framing headers
  // at once, 2001 header lines in about 21 kB, and a 2 MiB line. The last head never ends, so its
  // 431 has to come before the blank line.
  struct Case {
    std::string req, status;
  } cases[] = {
      {"POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nX-A: a\nContent-Length: 0\r\n\r\n", "HTTP/1.1 400 "},
      {"POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3abc\r\n\r\nabc", "HTTP/1.1 400 "},
      {"POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nContent-Length: 4\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {many + "\r\n", "HTTP/1.1 431 "},
      {"GET http://a.test/ HTTP/1.1\r\nX: " + std::string(2 << 20, 'a'), "HTTP/1.1 431 "},
  };
  for (const auto& c : cases) {
    AnsweringTunnel tunnel;
    const auto got = Exchange(tunnel, c.req);
    // `rfind(status, 0) == 0` means the answer starts with that status.
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.req.substr(0, 80) << " -> " << got;
    EXPECT_TRUE(tunnel.hosts.empty()) << c.req.substr(0, 80);
  }
}

TEST(HttpInbound, HopByHopHeadersGoInOnePass) {
  Headers h;
  std::string connection = "keep-alive";
  // Names X-0 to X-69999, each four or five times, covering all 60000 lines added below. Comparing
  // each token with each line would take about 18 billion steps.
  for (int i = 0; i < 300000; ++i) connection += ", X-" + std::to_string(i % 70000);
  for (int i = 0; i < 60000; ++i) h.Add("X-" + std::to_string(i), "v");
  h.Add("Connection", connection);
  h.Add("Keep-Alive", "5");
  h.Add("x-kept", "1");
  h.Add("TE", "trailers");
  RemoveHopByHopHeaders(h);
  ASSERT_EQ(h.items.size(), 1u);  // Keep-Alive goes too: "keep-alive" is a Connection token
  EXPECT_EQ(h.items[0].first, "x-kept");
}

}  // namespace
}  // namespace zentra::listener::http
