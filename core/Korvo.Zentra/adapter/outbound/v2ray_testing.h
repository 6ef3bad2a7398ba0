#pragma once
// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Test helpers for adapters against v2ray: one v2ray inbound on a loopback
// port, a gun front (gun calls over TLS, each call's stream handed to a plain
// inbound, as v2ray of this version has no gRPC carrier), and round trips of
// a stream and of datagrams through an adapter.

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/http2/session.h"
#include "common/net/relay.h"
#include "common/net/socket/loopback.h"
#include "common/net/socket/tcp_conn.h"
#include "component/tls/conn.h"
#include "component/tls/x509.h"
#include "constant/adapters.h"
#include "testing/peer.h"
#include "testing/shell.h"
#include "testing/wait_until.h"
#include "transport/gun/gun.h"
#include "transport/shadowsocks/core/peer_testing.h"

namespace zentra::adapter::outbound::v2test {

namespace net = common::net;
namespace sstest = transport::shadowsocks::sstest;
using sstest::Bytes;

inline constexpr char kHost[] = "server.example.test";
inline constexpr char kId[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
inline constexpr char kTrojanPassword[] = "trojan-password";

/// A certificate for kHost in a scratch directory; `pin` is its SHA-256.
struct Certificate {
  zentra::testing::TempDir dir;
  std::string pin;
  std::string CertFile() const { return dir.path + "/cert.pem"; }
  std::string KeyFile() const { return dir.path + "/key.pem"; }
  Certificate() {
    const auto made = zentra::testing::RunShell(
        std::string("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=") +
        kHost + " -addext subjectAltName=DNS:" + kHost + " -keyout " + KeyFile() + " -out " + CertFile() +
        " 2>&1 && openssl x509 -in " + CertFile() + " -outform der | sha256sum");
    EXPECT_EQ(made.status, 0) << made.output;
    if (made.output.size() >= 68) pin = made.output.substr(made.output.size() - 64 - 4, 64);
  }
};

/// v2ray with one inbound of `protocol` ("vless" with kId, or "trojan" with
/// kTrojanPassword) on a loopback port. `network`: "tcp", "ws" (path /v2) or
/// "http" (HTTP/2, host kHost, path /v2), each on TLS; "plain" is TCP
/// without TLS.
struct V2rayServer {
  Certificate cert;
  std::uint16_t port = 0;
  std::unique_ptr<zentra::testing::Peer> peer;

  V2rayServer(const std::string& protocol, const std::string& network) {
    if (cert.pin.empty()) return;
    port = sstest::FreePort();
    const std::string clients = protocol == "vless"
                                    ? fmt::format(R"("clients": [{{"id": "{}"}}], "decryption": "none")", kId)
                                    : fmt::format(R"("clients": [{{"password": "{}"}}])", kTrojanPassword);
    std::string stream;
    if (network == "plain") {
      stream = R"("network": "tcp", "security": "none")";
    } else if (network == "plain-ws") {
      stream = R"("network": "ws", "security": "none", "wsSettings": {"path": "/v2"})";
    } else if (network == "tcp-http") {
      // TCP under TLS with the HTTP obfuscation header.
      stream = fmt::format(R"("network": "tcp", "security": "tls",
      "tlsSettings": {{"certificates": [{{"certificateFile": "{}", "keyFile": "{}"}}]}},
      "tcpSettings": {{"header": {{"type": "http", "request": {{"path": ["/obfs"]}}}}}})",
                           cert.CertFile(), cert.KeyFile());
    } else {
      stream = fmt::format(R"("network": "{}", "security": "tls",
      "tlsSettings": {{"certificates": [{{"certificateFile": "{}", "keyFile": "{}"}}]}})",
                           network, cert.CertFile(), cert.KeyFile());
      if (network == "ws") stream += R"(, "wsSettings": {"path": "/v2"})";
      if (network == "http") stream += fmt::format(R"(, "httpSettings": {{"host": ["{}"], "path": "/v2"}})", kHost);
    }
    const auto config = cert.dir.Write("config.json", fmt::format(R"({{
  "log": {{"loglevel": "none"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "{}", "settings": {{{}}},
    "streamSettings": {{{}}}}}],
  "outbounds": [{{"protocol": "freedom"}}]
}})",
                                                                  port, protocol, clients, stream));
    peer = std::make_unique<zentra::testing::Peer>(std::vector<std::string>{"/usr/bin/v2ray", "-config", config},
                                                   port);
  }
  bool Ready() const { return peer && peer->Ready(); }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// Serves gun calls for `service` over TLS (the given certificate, ALPN h2)
/// on a loopback port of its own thread, relaying each call's stream to a
/// plain TCP port.
class GunFront {
 public:
  GunFront(const Certificate& cert, std::uint16_t backend, std::string service)
      : listener_(*net::socket::TcpListener::Listen(io_.get_executor(), net::Addr{"tcp", "127.0.0.1", 0})) {
    auto pair = component::tls::X509KeyPair(ReadFile(cert.CertFile()), ReadFile(cert.KeyFile()));
    EXPECT_TRUE(pair) << pair.error().Text();
    if (pair) tls_.certificates = {*pair};
    tls_.next_protos = {"h2"};
    handler_ = transport::gun::NewServerHandler(std::move(service),
                                                [backend](net::ConnPtr call) { return Pipe(backend, std::move(call)); });
    asio::co_spawn(io_, Accept(this), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  GunFront(const GunFront&) = delete;
  GunFront& operator=(const GunFront&) = delete;
  ~GunFront() {
    asio::post(io_, [this] {
      listener_.Close();
      for (auto& s : sessions_) s->Close();
    });
    // The calls end with their sessions, and the loop runs dry; what still
    // runs after a short while is dropped.
    (void)zentra::testing::WaitUntil([this] { return io_.stopped(); }, std::chrono::milliseconds(50));
    io_.stop();
    thread_.join();
  }
  std::uint16_t Port() const { return listener_.LocalAddr().port; }
  /// TCP connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  static Task<void> Pipe(std::uint16_t backend, net::ConnPtr call) {
    const net::Addr at{"tcp", "127.0.0.1", backend};  // named: no temporaries inside a co_await (g++ 12)
    auto up = co_await net::socket::TcpConn::Dial(at);
    if (!up) co_return;
    co_await net::Relay(*call, **up);
  }
  static Task<void> Accept(GunFront* self) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto c = co_await self->listener_.Accept();
      if (!c) co_return;
      ++self->accepted_;
      asio::co_spawn(ex, Serve(self, std::move(*c)), asio::detached);
    }
  }
  static Task<void> Serve(GunFront* self, net::ConnPtr c) {
    auto ex = co_await asio::this_coro::executor;
    auto t = component::tls::Server(std::move(c), self->tls_);
    if (!co_await t->Handshake()) co_return;
    auto s = common::http2::Session::Server(ex, std::move(t), self->handler_);
    if (s) self->sessions_.push_back(*s);
  }

  asio::io_context io_;
  net::socket::TcpListener listener_;
  component::tls::Config tls_;
  common::http2::Session::Handler handler_;
  std::vector<std::shared_ptr<common::http2::Session>> sessions_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

/// What the helpers below run last on their loop: closing an adapter whose
/// pooled connections would keep the loop going, say.
using Done = std::function<void()>;

/// Sends `payload` to a loopback echo through `a` while reading the echo;
/// what came back. `err` gets the dial's error, `chain` the connection's
/// chain.
inline Bytes EchoThrough(constant::ProxyAdapter& a, const Bytes& payload, std::string* err = nullptr,
                         std::string* chain = nullptr, const Done& done = nullptr) {
  Bytes back;
  net::socket::RunTask([&](auto ex) -> Task<void> {
    sstest::EchoServer echo(ex);
    constant::Metadata m;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    m.DstPort = echo.Port();
    const auto ctx = context::Context::Background();
    auto c = co_await a.DialContext(ctx, m);
    if (err) *err = c ? "" : c.error().Text();
    if (c) {
      if (chain) *chain = (*c)->Chains().String();
      back = co_await sstest::RoundTrip(**c, payload);
      (void)(*c)->Close();
    }
    echo.Stop();
    if (done) done();
  });
  return back;
}

/// Opens one stream through `a` for each payload, all at once on one loop,
/// then echoes each payload over its own stream; what came back on each.
inline std::vector<Bytes> EchoEachThrough(constant::ProxyAdapter& a, const std::vector<Bytes>& payloads,
                                          const Done& done = nullptr) {
  std::vector<Bytes> back(payloads.size());
  net::socket::RunTask([&](auto ex) -> Task<void> {
    sstest::EchoServer echo(ex);
    constant::Metadata m;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    m.DstPort = echo.Port();
    const auto ctx = context::Context::Background();
    std::vector<constant::ConnPtr> open;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      auto c = co_await a.DialContext(ctx, m);
      EXPECT_TRUE(c) << c.error().Text();
      if (!c) break;
      open.push_back(std::move(*c));
    }
    for (std::size_t i = 0; i < open.size(); ++i) back[i] = co_await sstest::RoundTrip(*open[i], payloads[i]);
    for (auto& c : open) (void)c->Close();
    echo.Stop();
    if (done) done();
  });
  return back;
}

/// Sends each datagram to a loopback UDP echo through `a` and reads its
/// answer; the answers.
inline std::vector<Bytes> DatagramsThrough(constant::ProxyAdapter& a, const std::vector<Bytes>& sent,
                                           const Done& done = nullptr) {
  std::vector<Bytes> back;
  net::socket::RunTask([&](auto ex) -> Task<void> {
    sstest::UdpEchoServer echo(ex);
    constant::Metadata m;
    m.NetWork = constant::NetWork::UDP;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    m.DstPort = echo.Port();
    const auto ctx = context::Context::Background();
    auto pc = co_await a.ListenPacketContext(ctx, m);
    EXPECT_TRUE(pc) << pc.error().Text();
    if (!pc) {
      if (done) done();
      co_return;
    }
    const net::Addr dest{"udp", "127.0.0.1", echo.Port()};
    std::vector<std::byte> buf(65536);
    for (const auto& p : sent) {
      EXPECT_TRUE(co_await (*pc)->WriteTo(std::as_bytes(std::span(p)), dest));
      (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
      auto got = co_await (*pc)->ReadFrom(buf);
      EXPECT_TRUE(got) << got.error().Text();
      if (!got) break;
      EXPECT_EQ(got->from.String(), dest.String());
      back.emplace_back(reinterpret_cast<std::uint8_t*>(buf.data()),
                        reinterpret_cast<std::uint8_t*>(buf.data()) + got->size);
    }
    (void)(*pc)->Close();
    echo.Stop();
    if (done) done();
  });
  return back;
}

}  // namespace zentra::adapter::outbound::v2test
