/*
 * Feeds fixed client bytes to the server handshake and compares the parsed request and the reply
 * bytes with known answers. A last test runs the client and server handshakes against each other
 * over a pipe.
 */
#include "transport/socks4/socks4.h"

#include <gtest/gtest.h>

#include "common/net/deadline/play_testing.h"
#include "common/net/socket/loopback.h"

namespace zentra::transport::socks4 {
namespace {
using common::net::socket::RunTask;
using common::net::deadline::testing::Bytes;
using common::net::deadline::testing::Play;

// Plays `client` bytes against the server handshake.
std::pair<Result<ServerRequest>, Bytes> Serve(Bytes client, component::auth::AuthenticatorPtr auth) {
  // Starts as a failure so that a handshake that never finishes cannot pass for a success.
  Result<ServerRequest> result = Fail(Error("not run"));
  auto written = Play(client, [&](common::net::Conn& c) -> Task<void> { result = co_await ServerHandshake(c, auth); });
  return {std::move(result), std::move(written)};
}

TEST(Socks4Server, KnownAnswers) {
  auto [plain, out1] = Serve({4, 1, 0, 80, 1, 2, 3, 4, 'i', 'd', 0}, nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->target, "1.2.3.4:80");
  EXPECT_EQ(plain->user, "id");
  EXPECT_EQ(out1, (Bytes{0, 90, 0, 80, 1, 2, 3, 4}));

  auto [a4, out2] = Serve({4, 1, 1, 187, 0, 0, 0, 7, 0, 'h', '.', 'x', 0}, nullptr);
  ASSERT_TRUE(a4);
  EXPECT_EQ(a4->target, "h.x:443");
  EXPECT_EQ(out2, (Bytes{0, 90, 1, 187, 0, 0, 0, 7}));

  // 0.0.0.0 reads no name; an empty SOCKS4a name keeps the 0.0.0.x address.
  auto [zero, out3] = Serve({4, 1, 0, 80, 0, 0, 0, 0, 0}, nullptr);
  EXPECT_EQ(zero->target, "0.0.0.0:80");
  auto [empty, out4] = Serve({4, 1, 0, 80, 0, 0, 0, 9, 0, 0}, nullptr);
  EXPECT_EQ(empty->target, "0.0.0.9:80");
  auto [v6, out5] = Serve({4, 1, 0, 80, 0, 0, 0, 1, 0, ':', ':', '1', 0}, nullptr);
  EXPECT_EQ(v6->target, "[::1]:80");
}

TEST(Socks4Server, Refusals) {
  // The empty password matches the one the handshake passes to Verify, so the user id alone
  // decides.
  auto auth = component::auth::NewAuthenticator({{"ok", ""}});
  auto [good, o1] = Serve({4, 1, 0, 80, 1, 2, 3, 4, 'o', 'k', 0}, auth);
  EXPECT_TRUE(good);
  auto [bad, o2] = Serve({4, 1, 0, 80, 1, 2, 3, 4, 'n', 'o', 0}, auth);
  EXPECT_FALSE(bad);
  EXPECT_EQ(o2, (Bytes{0, 93, 0, 80, 1, 2, 3, 4}));
  EXPECT_EQ(bad.error().Text(), "request rejected because the client program and identd report different user-ids");
  auto [bind, o3] = Serve({4, 2, 0, 80, 1, 2, 3, 4, 0}, nullptr);
  EXPECT_FALSE(bind);
  // The command byte is refused before anything is written, unlike the wrong user id above, which
  // gets a reply with code 93.
  EXPECT_TRUE(o3.empty());
  auto [ver, o4] = Serve({5, 1, 0, 80, 1, 2, 3, 4, 0}, nullptr);
  EXPECT_FALSE(ver);
}

TEST(Socks4Client, TalksToServer) {
  Result<ServerRequest> served = Fail(Error("x"));
  RunTask([&served](auto ex) -> Task<void> {
    auto [a, b] = common::net::deadline::Pipe(ex);
    common::batch::WaitGroup server;  // done before its end goes away
    server.Add();
    // The lambda captures nothing and takes its references as parameters: the lambda object is
    // gone once this statement ends, while parameters live in the coroutine frame. What they refer
    // to, the pipe end and `served`, must outlive the coroutine.
    asio::co_spawn(
        ex, [](common::net::Conn& c, Result<ServerRequest>& out) -> Task<void> { out = co_await ServerHandshake(c, nullptr); }(*b, served),
        [&server](std::exception_ptr) { server.Done(); });
    auto r = co_await ClientHandshake(*a, "example.org", 8080, "me");
    EXPECT_TRUE(r);
    a->Close();
    b->Close();
    // Keeps `b` alive until the server coroutine has ended and stored its result.
    co_await server.Wait();
  });
  ASSERT_TRUE(served);
  EXPECT_EQ(served->target, "example.org:8080");
}

}  // namespace
}  // namespace zentra::transport::socks4
