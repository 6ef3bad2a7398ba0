// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// HTTP/3 against the quic-go peer: its client against our server, our client
// against its server.

#include "transport/quic/http3/http3.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "common/base64/base64.h"
#include "common/net/socket/udp_conn.h"
#include "component/ca/ca.h"
#include "testing/io_loop.h"
#include "testing/quic_peer.h"

namespace zentra::transport::quic::http3 {
namespace {

using namespace std::chrono_literals;
using zentra::testing::GoPeer;

std::string HexSha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  // Two digits per byte keep leading zeros, so 0x0a becomes "0a" and the digest always has 64
  // characters.
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// Port 0 lets the system choose a free port, so tests do not collide; the server's choice is read
// back through LocalAddr.
common::net::PacketConnPtr LoopbackUdp(const asio::any_io_executor& ex) {
  return std::move(*common::net::socket::UdpConn::Listen(ex, {"udp", "127.0.0.1", 0}));
}

TEST(Http3, OurServerServesTheGoClient) {
  zentra::testing::IoLoop loop;
  TransportPtr server;
  const std::uint16_t port = loop.Run([&]() -> Task<std::uint16_t> {
    auto ex = co_await asio::this_coro::executor;
    server = Transport::New(ex, LoopbackUdp(ex), false);
    auto pem = component::ca::NewRandomTLSKeyPair("p256");
    auto tls = NewServerTLS(pem->certificate_pem, pem->private_key_pem, {kAlpn}, "", "", nullptr);
    EXPECT_TRUE(tls);
    EXPECT_TRUE(server->Listen(*tls, Config{}));
    // The transport is a parameter and not a capture: parameters are copied into the coroutine's
    // frame, whereas captures would vanish with the lambda object when the enclosing coroutine
    // returns, while this loop is still running.
    auto accept = [](TransportPtr t) -> Task<void> {
      for (;;) {
        auto c = co_await t->Accept();
        if (!c) co_return;
        common::http::Handler h = [](const common::http::ServerRequest& r) {
          common::http::ServerResponse out;
          if (r.method == "GET" && r.target == "/get") {
            out.body = "hello";
          } else if (r.method == "POST" && r.target == "/post") {
            // Answering with the digest shows that the whole request body arrived intact without
            // sending it back.
            out.body = HexSha256(r.body);
          } else {
            out.status = 404;
          }
          return out;
        };
        asio::co_spawn(co_await asio::this_coro::executor, ServeConn(*c, h), asio::detached);
      }
    };
    asio::co_spawn(ex, accept(server), asio::detached);
    co_return server->LocalAddr().port;
  }());
  zentra::testing::Child client({QUICPEER_PATH, "-role", "h3client", "-insecure", "-connect",
                                 "https://127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(client.Line(30000), "GET 200 hello");
  // 20000 times ten characters gives 200000 bytes, more than twelve of the server's 16384-byte
  // read buffers, so the body has to be put together from many reads.
  const std::string payload = [] {
    std::string s;
    for (int i = 0; i < 20000; ++i) s += "0123456789";
    return s;
  }();
  const std::string sum = HexSha256(payload);
  EXPECT_EQ(client.Line(30000), "POST 200 " + sum + " want=" + sum);
  // The close runs as a task on the loop, where the transport lives, and not on the test's own
  // thread of control.
  loop.Run([&]() -> Task<void> {
    server->Close();
    co_return;
  }());
}

TEST(Http3, OurClientAgainstTheGoServer) {
  GoPeer peer({"-role", "doh", "-tcp-refuse"});
  ASSERT_NE(peer.Port(), 0);
  // A query for a.test, type A, id 0.
  const std::string query("\x00\x00\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01" "a\x04test\x00\x00\x01\x00\x01", 24);
  zentra::testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    DialOptions o;
    o.remote = {"udp", "127.0.0.1", peer.Port()};
    o.tls.server_name = "dns.test";
    o.tls.next_protos = {kAlpn};
    // Trusting the peer's own certificate lets the normal chain and name checks run against
    // "dns.test", although the dial goes to a loopback address.
    auto pool = std::make_shared<component::tls::CertPool>();
    pool->AppendCertsFromPEM(peer.CertPem());
    o.tls.root_cas = pool;
    auto c = co_await DialSingle(LoopbackUdp(ex), o);
    // ADD_FAILURE with co_return replaces ASSERT macros here, because those expand to a plain
    // return, which a coroutine does not allow.
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      co_return;
    }
    auto h3 = ClientConn::New(*c);
    if (!h3) {
      ADD_FAILURE() << h3.error().Text();
      co_return;
    }
    // The first round also starts the HTTP/3 connection; the second must work on the one already
    // set up, with a new stream.
    for (int i = 0; i < 2; ++i) {
      Request r;
      r.head.method = "GET";
      r.head.target = "/dns-query?dns=" + common::base64::Encode(query, common::base64::Encoding::RawURL);
      r.head.headers.Add("Accept", "application/dns-message");
      r.authority = "dns.test";
      auto resp = co_await (*h3)->RoundTrip(std::move(r));
      if (!resp) {
        ADD_FAILURE() << resp.error().Text();
        co_return;
      }
      EXPECT_EQ(resp->head.code, 200);
      // Also protects the substr below: with fewer than four bytes, size() - 4 would wrap around
      // and substr would throw.
      if (resp->body.size() < 33u) {
        ADD_FAILURE() << "short body";
        co_return;
      }
      // The response is expected to end with the address data of its A record. The explicit length
      // 4 is needed because the literal contains zero bytes and would otherwise stop after the
      // first character.
      EXPECT_EQ(resp->body.substr(resp->body.size() - 4), std::string("\x0a\x00\x00\x01", 4));
    }
    (*h3)->Close();
  }());
  EXPECT_EQ(peer.LineWith("REQUEST"), "REQUEST proto=HTTP/3.0 method=GET id=0 ua=\"\"");
}

}  // namespace
}  // namespace zentra::transport::quic::http3
