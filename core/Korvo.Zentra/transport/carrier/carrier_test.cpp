// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "transport/carrier/carrier.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "component/ca/ca.h"
#include "testing/bytes.h"
#include "testing/read.h"

namespace zentra::transport::carrier {
namespace {

using namespace asio::experimental::awaitable_operators;
using net::socket::LoopbackPair;
using net::socket::RunTask;

using ::zentra::testing::B;
using ::zentra::testing::ReadUpTo;

// Checks the registry: the list of names is compared whole, so a network added, dropped or
// reordered fails here, and an unknown name has to give a null entry.
TEST(Carrier, EveryNetworkHasAClientHalf) {
  EXPECT_EQ(Networks(), (std::vector<std::string>{"grpc", "h2", "http", "tls", "ws"}));
  for (const auto& n : Networks()) {
    // ASSERT rather than EXPECT, because the next line dereferences the entry.
    ASSERT_NE(Find(n), nullptr) << n;
    EXPECT_TRUE(Find(n)->client) << n;
  }
  EXPECT_EQ(Find("quic"), nullptr);
}

// The client half of a network against its server half over loopback: the
// bytes each side writes arrive on the other, and a server that refuses
// fails both sides.
TEST(Carrier, ClientAgainstServerHalf) {
  // A fresh random key pair is made for the test, so no certificate store vouches for it. Clients
  // have to skip verification to accept it, and the untrusted case fails because it does not.
  auto pem = component::ca::NewRandomTLSKeyPair("p256");
  auto server_tls = std::make_shared<component::tls::Config>();
  server_tls->certificates = {*component::tls::X509KeyPair(pem->certificate_pem, pem->private_key_pem)};
  auto client_tls = std::make_shared<component::tls::Config>();
  // Used by the ws over TLS case; the tls cases carry a TLSConfig of their own.
  client_tls->insecure_skip_verify = true;
  client_tls->server_name = "carrier.test";
  struct Case {
    std::string name, network;
    ClientSettings client;
    ServerSettings server;
    bool ok;
  };
  // The paths without a final slash test an exact match, those with one test a subtree. The
  // request "/up?x=1" passes for "/up" because the query does not count.
  const Case cases[] = {
      {"tls", "tls", {.TLS = stream_tls::TLSConfig{.Host = "carrier.test", .SkipCertVerify = true}}, {.TLS = server_tls},
       true},
      {"tls off on both sides", "tls", {}, {}, true},
      {"tls, untrusted certificate", "tls", {.TLS = stream_tls::TLSConfig{.Host = "carrier.test"}},
       {.TLS = server_tls}, false},
      {"ws, path checked", "ws", {.WS = {.Host = "carrier.test", .Port = "443", .Path = "/up?x=1"}},
       {.Path = "/up"}, true},
      {"ws over TLS, any path", "ws",
       {.WS = {.Host = "carrier.test", .Port = "443", .Path = "/x", .TLS = true, .TLSConfig = client_tls}},
       {.TLS = server_tls}, true},
      {"ws, wrong path", "ws", {.WS = {.Host = "carrier.test", .Port = "80", .Path = "/other"}}, {.Path = "/up"},
       false},
      {"ws, subtree path", "ws", {.WS = {.Host = "carrier.test", .Port = "80", .Path = "/up/deep/er"}},
       {.Path = "/up/"}, true},
      {"ws, above the subtree", "ws", {.WS = {.Host = "carrier.test", .Port = "80", .Path = "/up"}},
       {.Path = "/up/"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask([&](auto) -> Task<void> {
      auto pair = co_await LoopbackPair();
      EXPECT_TRUE(pair);
      if (!pair) co_return;
      const auto ctx = context::Context::Background();
      // A copy of its own, since the case table is const.
      ClientSettings cs = c.client;
      // Plays the accepting side. For ws over TLS the connection returned by the TLS half becomes
      // the raw connection of the ws half, the same layering the client builds.
      auto accept = [&](net::ConnPtr raw) -> Task<Result<net::ConnPtr>> {
        // The ws cases over TLS take the TLS server half first.
        if (c.network == "ws" && c.server.TLS) {
          auto t = co_await Server("tls", ctx, std::move(raw), c.server);
          if (!t) co_return Fail(t.error());
          raw = std::move(*t);
        }
        co_return co_await Server(c.network, ctx, std::move(raw), c.server);
      };
      // Both halves have to run at once: a handshake waits for the other side's answer, so running
      // one after the other would hang.
      auto [client, server] = co_await (Client(c.network, ctx, std::move(pair->first), cs) &&
                                        accept(std::move(pair->second)));
      // The verdict is taken from the server's result; a client error is reported further down for
      // the cases meant to pass.
      EXPECT_EQ(static_cast<bool>(server), c.ok) << (server ? "" : server.error().Text());
      if (!c.ok || !client || !server) {
        if (client) (void)(*client)->Close();
        if (server) (void)(*server)->Close();
        if (c.ok) ADD_FAILURE() << (client ? "" : client.error().Text());
        co_return;
      }
      // The write and the read run together, so the write does not depend on being buffered while
      // nobody reads. The second exchange differs in length and content, so an echo of the first
      // would be noticed.
      auto [w1, got_server] = co_await ((*client)->Write(B("ping")) && ReadUpTo(**server, 4));
      EXPECT_EQ(got_server, "ping");
      auto [w2, got_client] = co_await ((*server)->Write(B("pong!")) && ReadUpTo(**client, 5));
      EXPECT_EQ(got_client, "pong!");
      (void)(*client)->Close();
      (void)(*server)->Close();
    });
  }
}

// The first argument is the configured path, the second the request target. An empty path accepts
// any target, "/up" matches exactly once the query is cut off, and "/up/" matches itself and what
// lies below it but not "/up".
TEST(Carrier, PathMatchesLikeTheRequestRouter) {
  EXPECT_TRUE(PathMatches("", "/anything"));
  EXPECT_TRUE(PathMatches("/up", "/up"));
  EXPECT_TRUE(PathMatches("/up", "/up?ed=2048"));
  EXPECT_FALSE(PathMatches("/up", "/up/"));
  EXPECT_FALSE(PathMatches("/up", "/upper"));
  EXPECT_TRUE(PathMatches("/up/", "/up/"));
  EXPECT_TRUE(PathMatches("/up/", "/up/a/b"));
  EXPECT_FALSE(PathMatches("/up/", "/up"));
  EXPECT_TRUE(PathMatches("/", "/x"));
}

// A request for another path is answered 404 before the connection closes.
TEST(Carrier, WsServerAnswersOtherPathsNotFound) {
  RunTask([](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    EXPECT_TRUE(pair);
    if (!pair) co_return;
    const ServerSettings s{.Path = "/up"};
    // A complete and valid upgrade request, so that the path is the one thing the server can
    // refuse.
    const std::string request =
        "GET /down HTTP/1.1\r\nHost: carrier.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // Collects the answer until the read fails or returns nothing, which needs the server to close
    // the connection; a server that left it open would leave this loop waiting.
    auto send = [&]() -> Task<std::string> {
      (void)co_await pair->first->Write(B(request));
      std::string got;
      std::array<std::byte, 512> b{};
      for (;;) {
        auto n = co_await pair->first->Read(b);
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<const char*>(b.data()), *n);
      }
      co_return got;
    };
    auto [got, r] = co_await (send() && Server("ws", context::Context::Background(), std::move(pair->second), s));
    EXPECT_FALSE(r);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 404 Not Found\r\n")) << got;
    // The blank line directly before the text shows that the body follows the headers and that
    // nothing comes after it.
    EXPECT_TRUE(got.ends_with("\r\n\r\n404 page not found\n")) << got;
  });
}

TEST(Carrier, MissingHalvesFailAndClose) {
  // "quic" is not a network at all, yet Server reports it with the same text as the networks that
  // have just a client half.
  for (const std::string network : {"h2", "grpc", "http", "quic"}) {
    RunTask([&](auto) -> Task<void> {
      auto pair = co_await LoopbackPair();
      EXPECT_TRUE(pair);
      if (!pair) co_return;
      const ServerSettings none;
      auto r = co_await Server(network, context::Context::Background(), std::move(pair->second), none);
      // An unexpected success turns into an empty string, so it fails the comparison too.
      EXPECT_EQ(r ? std::string() : r.error().Text(), network + " carrier has no server side");
      // The accepted end was closed: the peer reads its end of stream.
      std::array<std::byte, 1> b{};
      // End of stream comes back as a failed read, not as zero bytes.
      EXPECT_FALSE(co_await pair->first->Read(b));
    });
  }
  // Client words an unknown network differently from Server, hence the separate check.
  RunTask([](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    EXPECT_TRUE(pair);
    if (!pair) co_return;
    ClientSettings s;
    auto r = co_await Client("quic", context::Context::Background(), std::move(pair->first), s);
    EXPECT_EQ(r ? std::string() : r.error().Text(), "unknown carrier network: quic");
  });
}

}  // namespace
}  // namespace zentra::transport::carrier
