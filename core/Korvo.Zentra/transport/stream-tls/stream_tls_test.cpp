// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/stream-tls/stream_tls.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "component/ca/ca.h"

namespace zentra::transport::stream_tls {
namespace {

using namespace asio::experimental::awaitable_operators;
using net::socket::LoopbackPair;
using net::socket::RunTask;

// What the server side saw of one handshake, kept outside the coroutine so that the test can
// inspect it after both ends are done.
struct ServerSeen {
  bool ok = false;
  tls::ConnectionState state;
  std::vector<std::string> offered;
};

// Holds cfg and seen by reference, so both must outlive the task. State and offered protocols are
// recorded even when the handshake fails, and the server end is closed in either case.
Task<void> Serve(net::ConnPtr conn, const tls::Config& cfg, ServerSeen& seen) {
  auto s = tls::Server(std::move(conn), cfg);
  seen.ok = static_cast<bool>(co_await s->Handshake());
  seen.state = s->State();
  seen.offered = s->PeerAlpn();
  (void)s->Close();
}

// A REALITY client stand-in that records that it ran.
class FakeReality final : public RealityClient {
 public:
  Task<Result<net::ConnPtr>> Handshake(const context::Context&, net::ConnPtr conn, const tls::Config&,
                                       const tls::ClientHelloID&) const override {
    // Handshake is const in the interface, which is why the counter is mutable.
    ++calls;
    // Hands the connection back untouched, so a test can succeed with no server at the other end.
    co_return conn;
  }
  mutable int calls = 0;
};

TEST(StreamTLS, HandshakeChecksAndAlpn) {
  // One key pair serves every case: the server presents it and the "pinned" case takes its
  // fingerprint from it, so only the client's settings decide the outcome.
  auto pem = component::ca::NewRandomTLSKeyPair("p256");
  tls::Config server;
  server.certificates = {*tls::X509KeyPair(pem->certificate_pem, pem->private_key_pem)};
  server.next_protos = {"h2", "http/1.1"};
  struct Case {
    std::string name;
    TLSConfig cfg;
    bool ok;
  };
  // The wrong pin is 64 hexadecimal digits, the length of a SHA-256 value, so the case fails on a
  // mismatch and not on a malformed pin.
  const Case cases[] = {
      {"skip verify, ALPN h2", {.Host = "carrier.test", .SkipCertVerify = true, .NextProtos = {"h2"}}, true},
      {"pinned", {.Host = "carrier.test", .FingerPrint = pem->fingerprint, .NextProtos = {"http/1.1"}}, true},
      {"wrong pin", {.Host = "carrier.test", .FingerPrint = std::string(64, 'a')}, false},
      {"untrusted", {.Host = "carrier.test"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask([&](auto) -> Task<void> {
      auto pair = co_await LoopbackPair();
      ServerSeen seen;
      // Both ends must run at once, because each handshake waits for messages from the other;
      // awaiting them one after the other would hang.
      auto client = co_await (StreamTLSConn(context::Context::Background(), std::move(pair->first), c.cfg) &&
                                        Serve(std::move(pair->second), server, seen));
      EXPECT_EQ(static_cast<bool>(client), c.ok) << (client ? "" : client.error().Text());
      // The checks below need a finished handshake, so the cases expected to fail end here.
      if (!client) co_return;
      EXPECT_EQ(seen.state.server_name, "carrier.test");
      EXPECT_EQ(seen.offered, c.cfg.NextProtos);
      // The server accepts h2 and http/1.1 and each successful case offers just one of them, so
      // the agreed protocol must be the first one offered.
      EXPECT_EQ(NegotiatedProtocol(**client), c.cfg.NextProtos.front());
      (void)(*client)->Close();
    });
  }
}

TEST(StreamTLS, RealityNeedsABrowserHello) {
  auto reality = std::make_shared<FakeReality>();
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    TLSConfig cfg{.Host = "r.test", .ClientFingerprint = "none", .Reality = reality};
    auto c = co_await StreamTLSConn(context::Context::Background(), std::move(pair->first), cfg);
    EXPECT_EQ(c ? "" : c.error().Text(), ErrRealityNeedsFingerprint.Text());
    // A fresh pair is needed because the first connection was moved into the refused attempt.
    auto pair2 = co_await LoopbackPair();
    TLSConfig chrome{.Host = "r.test", .ClientFingerprint = "chrome", .Reality = reality};
    auto c2 = co_await StreamTLSConn(context::Context::Background(), std::move(pair2->first), chrome);
    EXPECT_TRUE(c2);
  });
  // Two attempts but one call: the "none" attempt was turned down before it reached the REALITY
  // client.
  EXPECT_EQ(reality->calls, 1);
}

}  // namespace
}  // namespace zentra::transport::stream_tls
