// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapter/outbound/http.h"

#include <gtest/gtest.h>

#include "component/resolver/resolver.h"
#include "testing/peer.h"
#include "common/net/socket/loopback.h"
#include "component/ca/ca.h"
#include "component/tls/conn.h"
#include "component/tls/x509.h"
#include "testing/bytes.h"
#include "testing/read.h"

namespace zentra::adapter::outbound {
namespace {

namespace net = common::net;
using net::socket::RunTask;
using net::socket::TcpConn;
using net::socket::TcpListener;

// The smallest usable entry: loopback, no TLS, no credentials. The name "up" is what the chain
// check in RepliesMapToResults expects.
HttpOption HttpOpts(std::uint16_t port) {
  HttpOption o;
  o.Name = "up";
  o.Server = "127.0.0.1";
  o.Port = port;
  return o;
}

// A literal address goes to DstIP and everything else to Host, so one string column in a case
// table reaches both ways of forming the target.
constant::Metadata To(std::string_view host_or_ip, std::uint16_t port) {
  constant::Metadata m;
  if (auto ip = common::netip::ParseAddr(host_or_ip)) {
    m.DstIP = *ip;
  } else {
    m.Host = std::string(host_or_ip);
  }
  m.DstPort = port;
  return m;
}

// The error text of a result, empty for success.
template <class R>
std::string ErrText(const R& r) {
  return r ? std::string() : r.error().Text();
}

using ::zentra::testing::Text;
using ::zentra::testing::ReadUpTo;

Task<Result<std::size_t>> WriteText(net::Conn& c, const std::string& s) {
  co_return co_await c.Write(std::as_bytes(std::span(s.data(), s.size())));
}

// One header line's value in a request text, or "-" when it is missing.
std::string Header(const std::string& req, const std::string& name) {
  // The leading line break ties the match to the start of a header line, so a name inside another
  // header's value is not found. The match is case-sensitive, which lets the tests tell
  // "User-Agent" from "user-agent".
  const auto at = req.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "-";
  // The 4 covers the line break before the name and the ": " behind it; for "Host" the value
  // starts 8 bytes after the match.
  const auto start = at + 4 + name.size();
  return req.substr(start, req.find("\r\n", start) - start);
}

TEST(Http, ConnectRequestTargetsAndHeaders) {
  struct Case {
    std::string dst;
    std::string user, pass;
    std::map<std::string, std::string> headers;
    std::string line, host, auth, lower_agent;
  };
  // The first two rows show that an IPv6 address gets brackets and an IPv4 address does not. The
  // fourth has a user without a password and so expects no credentials. In the last, the real
  // credentials beat the configured Proxy-Authorization, the configured Host replaces the default
  // while the request line keeps the destination, and the lower-case agent is an extra header.
  const std::vector<Case> cases{
      {"192.0.2.10", "", "", {}, "CONNECT 192.0.2.10:443 HTTP/1.1", "192.0.2.10:443", "-", "-"},
      {"2001:db8::2", "", "", {}, "CONNECT [2001:db8::2]:443 HTTP/1.1", "[2001:db8::2]:443", "-", "-"},
      {"example.test", "", "", {}, "CONNECT example.test:443 HTTP/1.1", "example.test:443", "-", "-"},
      {"example.test", "alice", "", {}, "CONNECT example.test:443 HTTP/1.1", "example.test:443", "-", "-"},
      {"example.test", "alice", "pw", {{"Proxy-Authorization", "Basic bad"}, {"Host", "other:1"},
        {"user-agent", "mine"}},
       "CONNECT example.test:443 HTTP/1.1", "other:1", "Basic YWxpY2U6cHc=", "mine"},
  };
  for (const auto& c : cases) {
    auto o = HttpOpts(3128);
    o.UserName = c.user;
    o.Password = c.pass;
    o.Headers = c.headers;
    auto h = NewHttp(o);
    ASSERT_TRUE(h);
    const auto req = (*h)->ConnectRequest(To(c.dst, 443));
    EXPECT_EQ(req.substr(0, req.find("\r\n")), c.line) << c.dst;
    EXPECT_EQ(Header(req, "Host"), c.host) << c.dst;
    EXPECT_EQ(Header(req, "Proxy-Authorization"), c.auth) << c.dst;
    // Holds for the last row too, since its lower-case header sits next to the fixed one.
    EXPECT_EQ(Header(req, "User-Agent"), kHttpUserAgent);
    EXPECT_EQ(Header(req, "user-agent"), c.lower_agent);
    EXPECT_EQ(Header(req, "Proxy-Connection"), "Keep-Alive");
    EXPECT_TRUE(req.ends_with("\r\n\r\n"));
  }
}

// A stand-in proxy: reads one request head, answers `reply`, then echoes.
Task<void> FakeProxy(TcpListener& l, std::string reply, std::string& request) {
  // Runs detached, so `reply` is taken by value. `l` and `request` are references into the
  // caller's loop body and are not touched once the reply has been written; the echo loop uses
  // only its own connection and buffer.
  auto c = co_await l.Accept();
  if (!c) co_return;
  std::byte buf[1024];
  // The request may arrive in pieces, so reads are joined until the blank line that ends the head.
  while (request.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await (*c)->Read(buf);
    if (!n) co_return;
    request += Text(std::span(buf, *n));
  }
  co_await WriteText(**c, reply);
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    if (!n) break;
    if (!co_await (*c)->Write(std::span(buf, *n))) break;
  }
}

struct ReplyCase {
  std::string reply;
  std::string err;       // empty: the dial succeeds
  std::string first;     // what the caller reads first on success
};

Task<void> RepliesMapToResults(asio::any_io_executor ex) {
  // The success rows cover a plain head, bytes sent in the same write as the head, and a head
  // whose lines end in a bare line feed. The rest pin the exact error text for refused codes and
  // for heads that do not parse.
  const std::vector<ReplyCase> cases{
      {"HTTP/1.1 200 Connection established\r\n\r\n", "", ""},
      {"HTTP/1.1 200 OK\r\nX-A: b\r\n\r\nearly bytes", "", "early bytes"},
      {"HTTP/1.0 200 OK\n\nbare", "", "bare"},
      {"HTTP/1.1 201 Created\r\n\r\n", "can not connect remote err code: 201", ""},
      {"HTTP/1.1 404 Not Found\r\n\r\n", "can not connect remote err code: 404", ""},
      {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP need auth", ""},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n", "503 Service Unavailable", ""},
      {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", "502 Bad Gateway", ""},
      {"garbage\r\n\r\n", "malformed HTTP response \"garbage\"", ""},
      {"HTTP/1.1 20x OK\r\n\r\n", "malformed HTTP status code \"20x\"", ""},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "malformed MIME header line: no colon", ""},
  };
  const auto ctx = context::Context::Background();
  for (const auto& c : cases) {
    // Port 0 lets the system pick a free port, which LocalAddr reports further down.
    const net::Addr any{"tcp", "127.0.0.1", 0};
    auto l = TcpListener::Listen(ex, any);
    EXPECT_TRUE(l);
    if (!l) co_return;
    std::string request;
    asio::co_spawn(ex, FakeProxy(*l, c.reply, request), asio::detached);
    auto h = NewHttp(HttpOpts(l->LocalAddr().port));
    const auto m = To("192.0.2.10", 443);
    auto conn = co_await (*h)->DialContext(ctx, m);
    // Needs no waiting: the proxy answers only after it holds the whole request head, so `request`
    // is complete once the dial has a result, in the failing rows as well.
    EXPECT_TRUE(request.starts_with("CONNECT 192.0.2.10:443 HTTP/1.1\r\n")) << request;
    if (!c.err.empty()) {
      EXPECT_EQ(ErrText(conn), c.err) << c.reply;
      continue;
    }
    EXPECT_TRUE(conn) << c.reply;
    if (!conn) continue;
    EXPECT_EQ((*conn)->Chains(), constant::Chain{"up"});
    // Early bytes come first, then the stream carries on.
    co_await WriteText(**conn, "ping");
    // The 4 is the length of "ping". For "early bytes" this asks for 11 + 4 = 15 bytes, so lost or
    // reordered early bytes would show up in the comparison.
    auto got = co_await ReadUpTo(**conn, c.first.size() + 4);
    EXPECT_EQ(got, c.first + "ping");
    (void)(*conn)->Close();
  }
}

TEST(Http, RepliesMapToResults) { RunTask(RepliesMapToResults); }

Task<void> FailuresBeforeTheExchange(asio::any_io_executor ex) {
  const auto ctx = context::Context::Background();
  const net::Addr any{"tcp", "127.0.0.1", 0};
  auto l = TcpListener::Listen(ex, any);
  const auto port = l->LocalAddr().port;
  // Listening and closing again yields a port number on which nothing answers, so the dial below
  // is refused.
  l->Close();
  auto h = NewHttp(HttpOpts(port));
  const auto m = To("192.0.2.10", 443);
  auto refused = co_await (*h)->DialContext(ctx, m);
  EXPECT_TRUE(ErrText(refused).starts_with(fmt::format("127.0.0.1:{} connect error: ", port))) << ErrText(refused);

  auto o = HttpOpts(port);
  // The port is still the closed one, so getting the lookup error instead of a connect error shows
  // that the missing proxy name stops the dial before it connects.
  o.Basic.DialerProxy = "nope";
  auto chained = NewHttp(o);
  auto missing = co_await (*chained)->DialContext(ctx, m);
  EXPECT_EQ(ErrText(missing), "proxyName[nope] not found");
  EXPECT_EQ((*chained)->GetProxyInfo().dialer_proxy, "nope");

  // This adapter carries streams only: opening a packet connection must give ErrNoSupport and
  // SupportUDP must be false.
  auto pc = co_await (*h)->ListenPacketContext(ctx, m);
  EXPECT_TRUE(!pc && pc.error().Is(ErrNoSupport));
  EXPECT_FALSE((*h)->SupportUDP());
  EXPECT_EQ((*h)->SupportWithDialer(), constant::NetWork::TCP);
}

TEST(Http, FailuresBeforeTheExchange) { RunTask(FailuresBeforeTheExchange); }

// A TLS proxy that notes the server name the client sent.
Task<void> TLSProxy(TcpListener& l, component::tls::Config config, std::string& sni) {
  auto c = co_await l.Accept();
  if (!c) co_return;
  auto t = component::tls::Server(std::move(*c), config);
  if (!co_await t->Handshake()) co_return;
  // Stored before the reply is written, so the caller can read it as soon as its dial succeeds.
  sni = t->State().server_name;
  std::string request;
  std::byte buf[1024];
  while (request.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await t->Read(buf);
    if (!n) co_return;
    request += Text(std::span(buf, *n));
  }
  // Head and payload leave in one write, so the client has to keep "over tls" as early bytes on a
  // TLS stream as well.
  co_await WriteText(*t, "HTTP/1.1 200 OK\r\n\r\nover tls");
  // Waits for the client's "x", which keeps the connection open until the client has read
  // everything.
  co_await ReadUpTo(*t, 1);
}

Task<void> TLSUsesServerAsName(asio::any_io_executor ex) {
  auto pem = component::ca::NewRandomTLSKeyPair("p256");
  auto pair = component::tls::X509KeyPair(pem->certificate_pem, pem->private_key_pem);
  component::tls::Config server;
  server.certificates = {*pair};
  const net::Addr any{"tcp", "127.0.0.1", 0};
  auto l = TcpListener::Listen(ex, any);
  std::string sni;
  asio::co_spawn(ex, TLSProxy(*l, server, sni), asio::detached);
  auto o = HttpOpts(l->LocalAddr().port);
  // SNI stays empty, so the name sent in the handshake must fall back to this one; an address
  // would not show that.
  o.Server = "localhost";
  o.TLS = true;
  // The key pair is made on the spot, so no known authority vouches for its certificate.
  o.SkipCertVerify = true;
  auto h = NewHttp(o);
  EXPECT_TRUE(h);
  const auto ctx = context::Context::Background();
  const auto m = To("192.0.2.10", 443);
  // "localhost" reaches the listener through the proxy-server resolver.
  auto conn = co_await (*h)->DialContext(ctx, m);
  EXPECT_EQ(ErrText(conn), "");
  if (!conn) co_return;
  EXPECT_EQ(co_await ReadUpTo(**conn, 8), "over tls");
  EXPECT_EQ(sni, "localhost");
  co_await WriteText(**conn, "x");
  (void)(*conn)->Close();
}

TEST(Http, TLSUsesServerAsName) {
  // "localhost" comes from the system hosts file, which a configuration
  // turns on.
  component::resolver::SetUseSystemHosts(true);
  RunTask(TLSUsesServerAsName);
  // The switch is global to the process, so it is put back for the tests that run after this one.
  component::resolver::SetUseSystemHosts(false);
}

// ---- Against tinyproxy on loopback.

Task<void> EchoOnce(TcpListener& l) {
  // Serves a single connection. Accept fails when the listener is closed, and ThroughTinyproxy
  // relies on that to end this coroutine.
  auto c = co_await l.Accept();
  if (!c) co_return;
  std::byte buf[1024];
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    if (!n) break;
    if (!co_await (*c)->Write(std::span(buf, *n))) break;
  }
}

// `server_auth` adds a credentials line to the proxy's configuration, while `user` and `pass` are
// what the client sends. `reachable` decides whether the destination listens. An empty `err` means
// the tunnel must work.
struct TinyproxyCase {
  bool server_auth;
  std::string user, pass;
  bool reachable;
  std::string err;
};

Task<void> ThroughTinyproxy(asio::any_io_executor ex, std::uint16_t proxy_port, TinyproxyCase c) {
  const net::Addr any{"tcp", "127.0.0.1", 0};
  auto echo = TcpListener::Listen(ex, any);
  const auto echo_port = echo->LocalAddr().port;
  if (c.reachable) {
    asio::co_spawn(ex, EchoOnce(*echo), asio::detached);
  } else {
    // Leaves a dead destination port, so the proxy's own connect fails and it answers with a 500.
    echo->Close();
  }
  auto o = HttpOpts(proxy_port);
  o.UserName = c.user;
  o.Password = c.pass;
  auto h = NewHttp(o);
  // Bounded, so that a loaded machine gives a failure rather than a hang.
  auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), std::chrono::seconds(30));
  const auto m = To("127.0.0.1", echo_port);
  auto conn = co_await (*h)->DialContext(ctx, m);
  // The time limit covers the dial alone; the tunnel must go on working after its context has been
  // cancelled.
  cancel();
  if (!c.err.empty()) {
    EXPECT_EQ(ErrText(conn), c.err);
    // The proxy turned the request down, so no connection came and EchoOnce still waits on `echo`
    // by reference. Closing the listener ends that wait before this frame goes away.
    if (c.reachable) echo->Close();
    co_return;
  }
  EXPECT_EQ(ErrText(conn), "");
  if (!conn) {
    echo->Close();
    co_return;
  }
  co_await WriteText(**conn, "hello through tinyproxy");
  // 23 is the length of the text sent just before, which comes back through the proxy from
  // EchoOnce.
  EXPECT_EQ(co_await ReadUpTo(**conn, 23), "hello through tinyproxy");
  (void)(*conn)->Close();
}

TEST(Http, AgainstTinyproxy) {
  const auto program = testing::FindProgram("tinyproxy");
  if (program.empty()) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps.sh installs it)";
  const std::vector<TinyproxyCase> cases{
      {false, "", "", true, ""},
      {false, "", "", false, "500 Unable to connect"},
      {true, "alice", "s3cret", true, ""},
      {true, "", "", true, "HTTP need auth"},
      // tinyproxy answers wrong credentials with 401.
      {true, "alice", "wrong", true, "can not connect remote err code: 401"},
  };
  // Each case gets its own directory, port and proxy process, because credentials are part of the
  // proxy's configuration and not something a request could switch.
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto port = testing::FreePort();
    std::string conf = fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n", port);
    if (c.server_auth) conf += "BasicAuth alice s3cret\n";
    const auto path = dir.Write("tinyproxy.conf", conf);
    testing::Peer peer({program, "-d", "-c", path}, port);
    ASSERT_TRUE(peer.Ready()) << "tinyproxy did not start";
    RunTask([&](asio::any_io_executor ex) { return ThroughTinyproxy(ex, port, c); });
  }
}

}  // namespace
}  // namespace zentra::adapter::outbound
