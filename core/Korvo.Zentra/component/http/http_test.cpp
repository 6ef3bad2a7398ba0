#include "component/http/http.h"

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/net/relay.h"
#include "common/net/socket/loopback.h"
#include "component/dialer/dialer.h"
#include "component/http/web_server_testing.h"
#include "listener/portforward/portforward.h"

namespace zentra::component::http {
namespace {

using namespace std::chrono_literals;
using common::net::socket::RunTask;

struct Echo {
  std::string method, path, body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (k == name) out.push_back(v);
    return out;
  }
};

// Runs one request on a fresh loop; the body is read up to 1 MiB.
struct Outcome {
  Result<int> status = Fail(Error("not run"));
  std::string status_text, body;
  Echo echo;
};
Outcome Request(std::string url, std::string method, const Header* header = nullptr,
                std::optional<std::string> body = std::nullopt, std::vector<Option> options = {},
                std::chrono::milliseconds timeout = 20s) {
  Outcome out;
  RunTask([&](asio::any_io_executor ex) -> Task<void> {
    auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), timeout);
    auto r = co_await HttpRequest(ctx, url, method, header, body, options);
    if (!r) {
      out.status = Fail(r.error());
      cancel();
      co_return;
    }
    out.status = (*r)->StatusCode();
    out.status_text = (*r)->Status();
    auto b = co_await (*r)->ReadBody(1 << 20);
    if (!b) out.status = Fail(b.error());
    else out.body = *b;
    cancel();
  });
  if (out.status && out.body.starts_with("{")) {
    auto j = nlohmann::json::parse(out.body);
    out.echo.method = j["method"];
    out.echo.path = j["path"];
    out.echo.body = j["body"];
    for (const auto& h : j["headers"]) out.echo.headers.emplace_back(h[0], h[1]);
  }
  return out;
}

// One web server for the suite: it starts slowly on a loaded machine.
class HttpRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new testing::WebServer(); }
  static void TearDownTestSuite() { delete server; }
  void SetUp() override { ASSERT_TRUE(web.Ready()) << "python3 could not start the test web server"; }
  void TearDown() override { SetUA(""); }
  static inline testing::WebServer* server = nullptr;
  testing::WebServer& web = *server;
};

TEST_F(HttpRequestTest, MethodHeadersAndUserAgent) {
  SetUA("quarn/1.0");
  const Header header{{"x-multi", {"a", "b"}}, {"content-TYPE", {"text/plain"}}};
  auto r = Request(web.Url("/echo?x=1"), "post", &header, "payload");
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.echo.method, "POST");
  EXPECT_EQ(r.echo.path, "/echo?x=1");
  EXPECT_EQ(r.echo.body, "payload");
  EXPECT_EQ(r.echo.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.echo.Values("Content-Type"), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(r.echo.Values("User-Agent"), std::vector<std::string>{"quarn/1.0"});

  struct Case {
    const char* key;
    std::string process_ua;
    std::vector<std::string> sent;
  } cases[] = {
      {"user-agent", "quarn/1.0", {"quarn/1.0"}},  // only the exact key counts as the caller's
      {"User-Agent", "quarn/1.0", {"mine"}},
      {"user-agent", "", {}},
  };
  for (const auto& c : cases) {
    SetUA(c.process_ua);
    const Header h{{c.key, {"mine"}}};
    auto e = Request(web.Url("/echo"), "GET", &h);
    ASSERT_TRUE(e.status);
    EXPECT_EQ(e.echo.Values("User-Agent"), c.sent) << c.key << " / " << c.process_ua;
  }
  SetUA("");
  EXPECT_TRUE(Request(web.Url("/echo"), "GET").echo.Values("User-Agent").empty());
}

TEST_F(HttpRequestTest, BasicAuthorizationFromTheUrl) {
  auto both = Request("http://al%40ice:s3cret@127.0.0.1:" + std::to_string(web.Port()) + "/echo", "GET");
  ASSERT_TRUE(both.status);
  EXPECT_EQ(both.echo.Values("Authorization"), std::vector<std::string>{"Basic YWxAaWNlOnMzY3JldA=="});
  auto user = Request("http://bob@127.0.0.1:" + std::to_string(web.Port()) + "/echo", "GET");
  EXPECT_EQ(user.echo.Values("Authorization"), std::vector<std::string>{"Basic Ym9iOg=="});
}

TEST_F(HttpRequestTest, StatusIsTheCallersBusiness) {
  auto r = Request(web.Url("/status/404"), "GET");
  ASSERT_TRUE(r.status);
  EXPECT_EQ(*r.status, 404);
  EXPECT_EQ(r.status_text, "404 Not Found");
  EXPECT_EQ(r.body, "status body");
  EXPECT_EQ(*Request(web.Url("/status/500"), "GET").status, 500);
  EXPECT_EQ(Request(web.Url("/noreason"), "GET").status_text, "299");
}

TEST_F(HttpRequestTest, Redirects) {
  auto ten = Request(web.Url("/redirect/10"), "GET");
  ASSERT_TRUE(ten.status) << ten.status.error().Text();
  EXPECT_EQ(ten.echo.path, "/echo");

  auto eleven = Request(web.Url("/redirect/11?token=secret"), "GET");
  ASSERT_FALSE(eleven.status);
  EXPECT_EQ(eleven.status.error().Text(),
            "Get \"http://127.0.0.1:" + std::to_string(web.Port()) + "\": stopped after 10 redirects");

  testing::WebServer other;
  ASSERT_TRUE(other.Ready());
  auto across = Request(web.Url("/to/" + std::to_string(other.Port()) + "/echo"), "GET");
  ASSERT_TRUE(across.status);
  EXPECT_EQ(across.echo.Values("Host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(other.Port())});

  auto see_other = Request(web.Url("/post-redirect/302"), "POST", nullptr, "data");
  ASSERT_TRUE(see_other.status);
  EXPECT_EQ(see_other.echo.method, "GET");
  EXPECT_EQ(see_other.echo.body, "");
  auto again = Request(web.Url("/post-redirect/307"), "POST", nullptr, "data");
  ASSERT_TRUE(again.status);
  EXPECT_EQ(again.echo.method, "POST");
  EXPECT_EQ(again.echo.body, "data");
}

TEST_F(HttpRequestTest, ContextBoundsTheBodyAndLimitsApply) {
  auto slow = Request(web.Url("/slow/4/50"), "GET");
  ASSERT_TRUE(slow.status) << slow.status.error().Text();
  EXPECT_EQ(slow.body.size(), 4u * 1024);
  auto late = Request(web.Url("/slow/50/100"), "GET", nullptr, std::nullopt, {}, 500ms);
  ASSERT_FALSE(late.status);
  EXPECT_EQ(late.status.error().Text(), "context deadline exceeded");

  Result<std::string> body = Fail(Error("not run"));
  RunTask([&](asio::any_io_executor) -> Task<void> {
    auto r = co_await HttpRequest(context::Context::Background(), web.Url("/big/2000"), "GET");
    if (r) body = co_await (*r)->ReadBody(1000);
  });
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Text(), "http: body too large");
}

TEST_F(HttpRequestTest, ErrorsNameOnlySchemeHostAndPort) {
  auto bad = Request("http://user:pw@[::1/sub?token=abc", "GET");
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().Text().find("token"), std::string::npos) << bad.status.error().Text();
  EXPECT_EQ(bad.status.error().Text().find("pw"), std::string::npos);

  const auto closed = zentra::testing::FreePort();
  auto refused = Request("http://127.0.0.1:" + std::to_string(closed) + "/sub/abc?token=abc", "GET");
  ASSERT_FALSE(refused.status);
  EXPECT_TRUE(refused.status.error().Text().starts_with("Get \"http://127.0.0.1:" + std::to_string(closed) + "\": "))
      << refused.status.error().Text();
  EXPECT_EQ(refused.status.error().Text().find("token"), std::string::npos);
}

// A tunnel that records what it is handed and connects it directly, except
// through the proxy "missing", which does not exist.
class RecordingTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(common::net::ConnPtr conn, constant::MetadataPtr metadata) override {
    {
      std::lock_guard lock(mu);
      seen.push_back(metadata);
    }
    if (metadata->SpecialProxy == "missing") {
      (void)conn->Close();
      co_return;
    }
    auto target = co_await dialer::DialContext(context::Context::Background(), "tcp", metadata->RemoteAddress(), {});
    if (!target) co_return;
    co_await common::net::Relay(*conn, **target);
  }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTable& NatTable() override { std::abort(); }
  std::mutex mu;
  std::vector<constant::MetadataPtr> seen;
};

TEST_F(HttpRequestTest, ConnectionsGoThroughTheTunnelOnceItIsThere) {
  RecordingTunnel tunnel;
  listener::portforward::SetInnerTunnel(&tunnel);
  auto routed = Request(web.Url("/echo"), "GET");
  auto forced = Request(web.Url("/echo"), "GET", nullptr, std::nullopt, {WithSpecialProxy("missing")});
  listener::portforward::SetInnerTunnel(nullptr);
  ASSERT_TRUE(routed.status) << routed.status.error().Text();
  EXPECT_FALSE(forced.status);  // a named proxy that is not there fails; no direct fallback
  ASSERT_EQ(tunnel.seen.size(), 2u);
  EXPECT_EQ(tunnel.seen[0]->Type, constant::Type::INNER);
  EXPECT_EQ(tunnel.seen[0]->Process, "halvex");
  EXPECT_EQ(tunnel.seen[0]->DstPort, web.Port());
  EXPECT_EQ(tunnel.seen[1]->SpecialProxy, "missing");
}

TEST(HttpsRequest, PinnedCertificateOfAPeerServer) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  const auto dir = std::filesystem::temp_directory_path() / ("http-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cert.pem") << pair->certificate_pem;
  std::ofstream(dir / "key.pem") << pair->private_key_pem;
  const auto port = zentra::testing::FreePort();
  zentra::testing::Peer server({"openssl", "s_server", "-quiet", "-www", "-accept", std::to_string(port), "-cert",
                             (dir / "cert.pem").string(), "-key", (dir / "key.pem").string()},
                            port);
  ASSERT_TRUE(server.Ready()) << "openssl s_server did not start";
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto pinned = Request(url, "GET", nullptr, std::nullopt, {WithCAOption({.Fingerprint = pair->fingerprint})});
  ASSERT_TRUE(pinned.status) << pinned.status.error().Text();
  EXPECT_EQ(*pinned.status, 200);
  auto untrusted = Request(url, "GET");
  EXPECT_FALSE(untrusted.status);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zentra::component::http
