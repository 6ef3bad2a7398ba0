// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/h2/h2.h"

#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "testing/bytes.h"
#include "testing/read.h"

namespace zentra::transport::h2 {
namespace {

using net::socket::LoopbackPair;
using net::socket::RunTask;
namespace http2 = common::http2;

using ::zentra::testing::B;
using ::zentra::testing::ReadUpTo;

// Answers every request with `status` and echoes its body; keeps what it saw.
struct Seen {
  // One header list per request, in order of arrival; its size is how the tests count requests.
  std::vector<http2::Headers> requests;
};
// The handler keeps a reference to seen, so the Seen object has to outlive the session. The tests
// declare it outside the task they run.
http2::Session::Handler EchoWith(int status, Seen& seen) {
  return [status, &seen](http2::StreamPtr st) -> Task<void> {
    seen.requests.push_back(st->PeerHeaders());
    (void)st->Respond(status, {});
    std::vector<std::byte> buf(65536);
    for (;;) {
      // A failed read, which includes the end of the request body, leaves the loop and leads to
      // CloseWrite, so the client sees its response end only after its own half is finished.
      auto n = co_await st->Read(buf);
      if (!n) break;
      if (!co_await st->Write(std::span(buf).first(*n))) break;
    }
    st->CloseWrite();
  };
}

TEST(H2, PutRequestCarriesTheStream) {
  // The error status runs through the same checks as 200, which shows that the status does not
  // affect the download.
  for (const int status : {200, 404}) {
    SCOPED_TRACE(status);
    Seen seen;
    RunTask([&](auto ex) -> Task<void> {
      auto pair = co_await LoopbackPair();
      auto server = *http2::Session::Server(ex, std::move(pair->second), EchoWith(status, seen));
      H2Config cfg{.Hosts = {"one.test"}, .Path = "/tunnel"};
      auto c = co_await StreamH2Conn(context::Context::Background(), std::move(pair->first), cfg);
      EXPECT_TRUE(c);
      if (!c) co_return;
      // Larger than the 65536-byte echo buffer: the 500002 bytes of both writes need at least 8
      // rounds of the echo loop.
      const std::string big(500000, 'p');
      co_await (*c)->Write(B("hi"));
      co_await (*c)->Write(B(big));
      EXPECT_EQ(co_await ReadUpTo(**c, 2 + big.size()), "hi" + big);
      (void)(*c)->Close();
      // Waiting for the server session to finish keeps the handler from touching seen while the
      // checks below read it.
      co_await server->Wait();
    });
    // Both writes must have travelled in one request.
    ASSERT_EQ(seen.requests.size(), 1u);
    const auto& h = seen.requests[0];
    EXPECT_EQ(http2::Get(h, ":method"), "PUT");
    EXPECT_EQ(http2::Get(h, ":scheme"), "https");
    EXPECT_EQ(http2::Get(h, ":authority"), "one.test");
    EXPECT_EQ(http2::Get(h, ":path"), "/tunnel");
    EXPECT_EQ(http2::Get(h, "accept-encoding"), "identity");
    EXPECT_EQ(http2::Get(h, "content-length"), "");
    // Four pseudo-headers and accept-encoding make five, so any header added by the session would
    // fail here.
    EXPECT_EQ(h.size(), 5u);
  }
}

TEST(H2, HostChoiceAndCloseWithoutRequest) {
  Seen seen;
  RunTask([&](auto ex) -> Task<void> {
    // With even picks among three hosts, the chance that 30 connections miss at least one is about
    // 3 * (2/3)^30, or 1.6 in 100000, so the host check below practically never fails by chance.
    for (int i = 0; i < 30; ++i) {
      auto pair = co_await LoopbackPair();
      auto server = *http2::Session::Server(ex, std::move(pair->second), EchoWith(200, seen));
      H2Config cfg{.Hosts = {"a.test", "b.test", "c.test"}, .Path = "/"};
      auto c = co_await StreamH2Conn(context::Context::Background(), std::move(pair->first), cfg);
      co_await (*c)->Write(B("x"));
      (void)co_await ReadUpTo(**c, 1);
      (void)(*c)->Close();
      co_await server->Wait();
    }
    // Closing before any write sends no request.
    auto pair = co_await LoopbackPair();
    auto server = *http2::Session::Server(ex, std::move(pair->second), EchoWith(200, seen));
    H2Config one{.Hosts = {"a.test"}};
    auto c = co_await StreamH2Conn(context::Context::Background(), std::move(pair->first), one);
    (void)(*c)->Close();
    co_await server->Wait();
  });
  std::set<std::string> hosts;
  for (const auto& h : seen.requests) hosts.insert(http2::Get(h, ":authority"));
  // The last connection closed without a request, so the count stays at 30 rather than 31.
  EXPECT_EQ(seen.requests.size(), 30u);
  EXPECT_EQ(hosts, (std::set<std::string>{"a.test", "b.test", "c.test"}));
}

// Half-closing ends the request body only: the echo of what was written
// before still comes whole, then the server's end. Before any request, the
// request goes out with the first read and its body ends at once.
TEST(H2, CloseWriteEndsTheRequestBodyAndReadsOn) {
  // Size 0 half-closes before any request exists; 4 << 20 is 4194304 bytes, which half-closes with
  // a large body already written.
  for (const std::size_t size : {std::size_t{0}, std::size_t{4} << 20}) {
    SCOPED_TRACE(size);
    Seen seen;
    std::string echoed, after_end, late_write;
    RunTask([&](auto ex) -> Task<void> {
      auto pair = co_await LoopbackPair();
      auto server = *http2::Session::Server(ex, std::move(pair->second), EchoWith(200, seen));
      H2Config cfg{.Hosts = {"one.test"}, .Path = "/"};
      auto c = co_await StreamH2Conn(context::Context::Background(), std::move(pair->first), cfg);
      EXPECT_TRUE(c);
      if (!c) co_return;
      const std::string body = testing::Text(testing::Pattern(size, 7));
      auto& half = dynamic_cast<net::HalfCloser&>(**c);
      if (size > 0) co_await (*c)->Write(B(body));
      EXPECT_TRUE(half.CloseWrite());
      // Write refuses this before it reaches Establish, so with size 0 it does not open the
      // request either; the read below does.
      auto w = co_await (*c)->Write(B("late"));
      late_write = w ? "written" : w.error().Text();
      // One byte more than expected is asked for, so a surplus byte such as part of the late write
      // would show up. With size 0 this still asks for one byte, which makes the read send the
      // request.
      echoed = co_await ReadUpTo(**c, size + 1);
      // Compared inside EXPECT_TRUE so that a mismatch prints two sizes instead of megabytes of
      // text.
      EXPECT_TRUE(echoed == body) << echoed.size() << " of " << size;
      std::array<std::byte, 16> rest;
      // Reading again after the end must report the end once more, neither data nor another error.
      auto r = co_await (*c)->Read(rest);
      after_end = r ? "data" : r.error().Text();
      (void)(*c)->Close();
      co_await server->Wait();
    });
    EXPECT_EQ(seen.requests.size(), 1u);
    EXPECT_EQ(echoed.size(), size);
    EXPECT_EQ(after_end, "EOF");
    EXPECT_EQ(late_write, net::ErrClosed.Text());
  }
}

}  // namespace
}  // namespace zentra::transport::h2
