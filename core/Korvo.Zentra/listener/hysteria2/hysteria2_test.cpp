// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "listener/hysteria2/hysteria2.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/detached.hpp>

#include "common/net/socket/tcp_conn.h"
#include "common/net/socket/udp_conn.h"
#include "listener/bridge/direct_testing.h"
#include "testing/io_loop.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "transport/quic/http3/http3.h"

namespace zentra::listener::hysteria2 {
namespace {

namespace net = common::net;
namespace quic = transport::quic;
using namespace std::chrono_literals;
using zentra::testing::FreePort;
using zentra::testing::FreeTcpUdpPort;

// One tunnel for all tests, deliberately not deleted: no destructor at exit can take it away from
// a service still running on the pool.
bridge::testing::DirectTestTunnel& Hy2Tunnel() {
  static auto* t = new bridge::testing::DirectTestTunnel();
  return *t;
}

Hysteria2Server Record(std::string listen) {
  Hysteria2Server r;
  r.Enable = true;
  r.Listen = std::move(listen);
  r.Users = {{"alice", "alice-pass"}};
  return r;
}

// Every row must be refused by New. The second row has both an unknown type and no password, and
// pins that the password is checked first.
TEST(Hysteria2Inbound, ConstructionErrors) {
  struct Case {
    std::string obfs, obfs_password, masquerade, error;
  } cases[] = {
      {"salamander", "", "", "missing obfs password"},
      {"other", "", "", "missing obfs password"},
      {"other", "p", "", "unknown obfs type: other"},
      {"", "", "ftp://example.org/x", "unknown masquerade URL scheme: ftp"},
      {"", "", "://nope", "parse masquerade URL: "},
  };
  for (const auto& c : cases) {
    auto r = Record("127.0.0.1:" + std::to_string(FreePort()));
    r.Obfs = c.obfs;
    r.ObfsPassword = c.obfs_password;
    r.Masquerade = c.masquerade;
    auto l = New(Hy2Tunnel(), {}, r);
    ASSERT_FALSE(l) << c.error;
    // Compares just the beginning, because the URL parse error continues with a detail that the
    // table leaves out.
    EXPECT_EQ(l.error().Text().substr(0, c.error.size()), c.error);
  }
}

TEST(Hysteria2Inbound, DefaultsAndTheRecordsJson) {
  // Both ports are picked before either is bound; the record lists them in this order.
  const int p1 = FreeTcpUdpPort(), p2 = FreeTcpUdpPort();
  auto r = Record("127.0.0.1:" + std::to_string(p1) + ",127.0.0.1:" + std::to_string(p2));
  auto l = New(Hy2Tunnel(), {}, r);
  ASSERT_TRUE(l) << l.error().Text();
  const auto& s = (*l)->ServiceForTest();
  // UdpMTU is 0 in the record, so this is hy2::kDefaultUDPMTU.
  EXPECT_EQ(s.udp_mtu, 1197u);
  // No certificate given: a fresh one serves.
  ASSERT_NE(s.tls, nullptr);
  EXPECT_EQ(s.tls->alpn, std::vector<std::string>{"h3"});
  // The service's map is keyed by password, the reverse of the record's.
  EXPECT_EQ(s.users.at("alice-pass"), "alice");
  EXPECT_EQ((*l)->AddrList().size(), 2u);
  // The second address comes from the second entry of the list: order is kept.
  EXPECT_EQ((*l)->AddrList()[1].port, p2);
  // The exact text pins the key order and which keys appear when empty: certificate, private-key
  // and mux-option do, while obfs, alpn and the others are left out.
  EXPECT_EQ((*l)->Config(), "{\"enable\":true,\"listen\":\"127.0.0.1:" + std::to_string(p1) + ",127.0.0.1:" +
                                std::to_string(p2) +
                                "\",\"users\":{\"alice\":\"alice-pass\"},\"certificate\":\"\",\"private-key\":\"\","
                                "\"mux-option\":{\"brutal\":{\"enabled\":false}}}");
  (void)(*l)->Close();
  // Closed: the same addresses serve again at once.
  auto again = New(Hy2Tunnel(), {}, r);
  EXPECT_TRUE(again) << again.error().Text();
  if (again) (void)(*again)->Close();
}

TEST(Hysteria2Inbound, ALaterAddressThatFailsReleasesTheEarlierOnes) {
  const int first = FreeTcpUdpPort();
  testing::IoLoop loop;
  // Holds a port for the whole test, so binding it again below must fail. Port 0 lets the system
  // choose, and LocalAddr tells which one it took.
  auto taken = net::socket::UdpConn::Listen(loop.io.get_executor(), {"udp", "127.0.0.1", 0});
  ASSERT_TRUE(taken);
  const auto busy = (*taken)->LocalAddr().port;
  // The free port comes first, so its socket is already open when the busy one fails.
  auto l = New(Hy2Tunnel(), {}, Record("127.0.0.1:" + std::to_string(first) + ",127.0.0.1:" + std::to_string(busy)));
  ASSERT_FALSE(l);
  // The first socket is gone: the address binds again.
  auto again = New(Hy2Tunnel(), {}, Record("127.0.0.1:" + std::to_string(first)));
  EXPECT_TRUE(again) << again.error().Text();
  if (again) (void)(*again)->Close();
}

// One HTTP/3 request to the inbound on `port`, as a browser would send it.
Task<Result<common::http::Response>> Hy2Get(std::uint16_t port, std::string path, std::string method = "GET") {
  auto ex = co_await asio::this_coro::executor;
  auto s = net::socket::UdpConn::Listen(ex, {"udp", "127.0.0.1", 0});
  if (!s) co_return Fail(s.error());
  quic::DialOptions o;
  o.remote = {"udp", "127.0.0.1", port};
  // The inbound makes its own certificate in these tests, which no client could verify.
  o.tls.insecure_skip_verify = true;
  o.tls.server_name = "example.org";
  o.tls.next_protos = {"h3"};
  o.config.enable_datagrams = true;
  auto conn = co_await quic::DialSingle(std::move(*s), o);
  if (!conn) co_return Fail(conn.error());
  auto h3 = quic::http3::ClientConn::New(*conn);
  if (!h3) co_return Fail(h3.error());
  quic::http3::Request req;
  req.head.method = std::move(method);
  req.head.target = std::move(path);
  req.authority = "example.org";
  // Bounds the wait: a server that doesn't answer ends the request after ten seconds, not never.
  req.until = net::Clock::now() + 10s;
  // The response is kept in a local so that the connection can be closed before returning it.
  auto resp = co_await (*h3)->RoundTrip(std::move(req));
  (*h3)->Close();
  co_return resp;
}

// Answers one HTTP/1.1 request with its request line and Host in the body.
Task<void> Hy2Origin(net::socket::TcpListener& l) {
  // Serves a single connection, then ends; a second request would find nobody accepting.
  auto c = co_await l.Accept();
  if (!c) co_return;
  std::string head;
  std::vector<std::byte> buf(4096);
  // A request may arrive in pieces, so reading goes on until the blank line that ends the header.
  // An error or an early end of stream leaves without a reply.
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await (*c)->Read(buf);
    if (!n || *n == 0) co_return;
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  std::string host;
  const auto h = head.find("\r\nHost: ");
  // The marker "\r\nHost: " is 8 characters long, so the value starts at h + 8; the search for its
  // end starts at h + 2 to skip the marker's own line break. For "GET / HTTP/1.1\r\nHost: a\r\n",
  // h is 14, the value starts at 22, the line ends at 23, and the length is 23 - 14 - 8 = 1.
  if (h != std::string::npos) host = head.substr(h + 8, head.find("\r\n", h + 2) - h - 8);
  const std::string body = head.substr(0, head.find("\r\n")) + "|" + host;
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)co_await (*c)->Write(std::as_bytes(std::span(reply)));
  (void)(*c)->Close();
}

TEST(Hysteria2Inbound, TheReverseProxyKeepsHostAndJoinsPaths) {
  testing::IoLoop loop;
  auto origin = net::socket::TcpListener::Listen(loop.io.get_executor(), {"tcp", "127.0.0.1", 0});
  ASSERT_TRUE(origin);
  const auto origin_port = origin->LocalAddr().port;
  // The coroutine holds a reference to the listener, so origin must stay alive until it has
  // answered.
  asio::co_spawn(loop.io, Hy2Origin(*origin), asio::detached);
  const int port = FreeTcpUdpPort();
  auto r = Record("127.0.0.1:" + std::to_string(port));
  r.Masquerade = "http://127.0.0.1:" + std::to_string(origin_port) + "/base?k=v";
  auto l = New(Hy2Tunnel(), {}, r);
  ASSERT_TRUE(l) << l.error().Text();
  auto resp = loop.Run(Hy2Get(static_cast<std::uint16_t>(port), "/a?q=1"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->head.code, 200);
  EXPECT_EQ(resp->body, "GET /base/a?k=v&q=1 HTTP/1.1|example.org");
  (void)(*l)->Close();
  origin->Close();

  // A target nobody listens on: 502.
  const int port2 = FreeTcpUdpPort();
  auto r2 = Record("127.0.0.1:" + std::to_string(port2));
  // FreePort returns a port without keeping a listener on it, so the proxy's connection is
  // refused.
  r2.Masquerade = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";
  auto l2 = New(Hy2Tunnel(), {}, r2);
  ASSERT_TRUE(l2) << l2.error().Text();
  auto bad = loop.Run(Hy2Get(static_cast<std::uint16_t>(port2), "/a"));
  ASSERT_TRUE(bad) << bad.error().Text();
  EXPECT_EQ(bad->head.code, 502);
  // A wrong authentication gets the same masquerade answer.
  auto auth = loop.Run(Hy2Get(static_cast<std::uint16_t>(port2), "/auth", "POST"));
  ASSERT_TRUE(auth) << auth.error().Text();
  EXPECT_EQ(auth->head.code, 502);
  (void)(*l2)->Close();
}

TEST(Hysteria2Inbound, TheFileServerStaysBeneathItsRoot) {
  zentra::testing::TempDir dir;
  const std::string root = dir.path + "/www";
  std::filesystem::create_directories(root + "/sub");
  std::ofstream(root + "/index.html") << "home";
  std::ofstream(root + "/sub/page.txt") << "page";
  // Lies beside the root, not in it: the target of the ".." paths and of the out.txt link below.
  std::ofstream(dir.path + "/secret.txt") << "secret";
  // One link leads out of the root and must give 404; the next stays within it and must be
  // followed.
  std::filesystem::create_symlink(dir.path + "/secret.txt", root + "/out.txt");
  std::filesystem::create_symlink("page.txt", root + "/sub/in.txt");
  const int port = FreeTcpUdpPort();
  auto r = Record("127.0.0.1:" + std::to_string(port));
  r.Masquerade = "file://" + root;
  auto l = New(Hy2Tunnel(), {}, r);
  ASSERT_TRUE(l) << l.error().Text();
  testing::IoLoop loop;
  // Expected answers by path. "/" is served from index.html, and paths that climb out of the root
  // get the same 404 as a missing file.
  struct Want {
    std::string path;
    int code;
    std::string body;
  } wants[] = {
      {"/", 200, "home"},           {"/sub/page.txt", 200, "page"}, {"/sub/in.txt", 200, "page"},
      {"/../secret.txt", 404, ""},  {"/sub/../../secret.txt", 404, ""}, {"/out.txt", 404, ""},
      {"/missing", 404, ""},
  };
  for (const auto& w : wants) {
    auto resp = loop.Run(Hy2Get(static_cast<std::uint16_t>(port), w.path));
    ASSERT_TRUE(resp) << w.path << ": " << resp.error().Text();
    EXPECT_EQ(resp->head.code, w.code) << w.path;
    // Bodies are compared for successful answers; for a 404 the code alone counts.
    if (w.code == 200) {
      EXPECT_EQ(resp->body, w.body) << w.path;
    }
  }
  (void)(*l)->Close();
}

}  // namespace
}  // namespace zentra::listener::hysteria2
