#include "app/http/http_client.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkProxyFactory>

#include "app/common/scheduler.h"
#include "app/common/test_application.h"
#include "app/http/proxy_routing.h"
#include "app/testing/http_server.h"

namespace app::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::ServedRequest;
using Kind = HttpError::Kind;

/// Runs the real event loop until `f` has finished (at most 15 s), moving
/// the virtual clock by `step` every few milliseconds when one is given.
HttpResult awaitHttp(QFuture<HttpResult> f, common::ManualScheduler* clock = nullptr, milliseconds step = 0ms) {
  QElapsedTimer t;
  t.start();
  while (!f.isFinished()) {
    if (t.elapsed() > 15000) throw std::runtime_error("request did not finish");
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (clock && step.count() > 0) clock->advance(step);
  }
  return f.result();
}

void pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { uninstallHttpOverrides(); }
  common::TestApplication qt_;
  common::ManualScheduler clock_;
};

TEST_F(HttpClientTest, BaseOptionsHeadersAndStatusRules) {
  HttpServer server([](const ServedRequest& r) -> std::optional<QByteArray> {
    if (r.target == "/api/missing") return HttpServer::reply(404, "gone");
    return HttpServer::reply(200, "hello " + r.header("X-Who"), "X-Twice: a\r\nX-Twice: b\r\n");
  });
  BaseOptions o;
  o.baseUrl = server.url("/api/");
  o.headers = {{"X-Who", "base"}, {"User-Agent", "ua-test"}};
  HttpClient client(o, &clock_);

  auto ok = awaitHttp(client.get(QUrl("hello")));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello base");
  EXPECT_EQ(server.requests().back().target, "/api/hello");
  EXPECT_EQ(server.requests().back().header("User-Agent"), "ua-test");
  // Repeated header lines arrive joined, as the platform client gives them.
  EXPECT_EQ(ok->header("x-twice"), (QList<QByteArray>{"a, b"}));

  HttpRequest own;
  own.url = QUrl("hello");
  own.headers = {{"X-Who", "request"}};
  EXPECT_EQ(awaitHttp(client.send(own))->body, "hello request");

  auto missing = awaitHttp(client.get(QUrl("missing")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::badStatus);
  ASSERT_TRUE(missing.error().response);
  EXPECT_EQ(missing.error().response->body, "gone");

  o.validateStatus = [](int s) { return s < 500; };
  client.setOptions(o);
  EXPECT_EQ(awaitHttp(client.get(QUrl("missing")))->status, 404);
}

// Only web addresses are fetched: a local file, another scheme or a bare
// host fails at once, as a failed request does, and nothing is read.
TEST_F(HttpClientTest, OnlyWebAddressesAreFetched) {
  const QString secret = QDir::temp().filePath("quarn-http-scheme-" + QString::number(QCoreApplication::applicationPid()));
  {
    QFile f(secret);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("secret");
  }
  HttpClient client({}, &clock_);
  for (const QUrl& url : {QUrl::fromLocalFile(secret), QUrl("ftp://127.0.0.1/x"), QUrl("data:text/plain,secret"),
                          QUrl("qrc:/qt/qml/x"), QUrl("www.example.org")}) {
    SCOPED_TRACE(url.toString().toStdString());
    auto r = awaitHttp(client.get(url));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::other);
    EXPECT_EQ(r.error().message.find("secret"), std::string::npos) << r.error().message;
  }
  QFile::remove(secret);
  HttpServer server([](const ServedRequest&) -> std::optional<QByteArray> { return HttpServer::reply(200, "ok"); });
  auto web = awaitHttp(client.get(server.url("/a")));
  ASSERT_TRUE(web) << web.error().message;
  EXPECT_EQ(web->body, "ok");
}

TEST_F(HttpClientTest, TimeOutsRunOnTheClientsOwnTimers) {
  // A plain server that stays silent: a TLS client never gets its handshake
  // done, so the request never goes out (connect time-out); a plain client's
  // request goes out and no reply comes (receive time-out).
  HttpServer silent([](const ServedRequest&) { return std::nullopt; });
  BaseOptions o;
  o.connectTimeout = 15s;
  o.receiveTimeout = 20s;
  HttpClient client(o, &clock_);

  QUrl tls = silent.url("/x");
  tls.setScheme("https");
  auto f = client.get(tls);
  pump(100);
  clock_.advance(14999ms);
  pump(50);
  EXPECT_FALSE(f.isFinished());
  clock_.advance(1ms);
  auto connect = awaitHttp(f);
  ASSERT_FALSE(connect);
  EXPECT_EQ(connect.error().kind, Kind::connectTimeout);
  EXPECT_EQ(connect.error().message, "connect timed out (https://127.0.0.1:" + std::to_string(silent.port()) + ")");

  auto g = client.get(silent.url("/y"));
  for (int i = 0; i < 200 && silent.requests().empty(); ++i) pump(5);
  ASSERT_EQ(silent.requests().size(), 1u);  // the TLS attempt never sent a request
  pump(100);  // the client hears that its request is out
  clock_.advance(19999ms);
  pump(50);
  EXPECT_FALSE(g.isFinished());
  clock_.advance(1ms);
  auto receive = awaitHttp(g);
  ASSERT_FALSE(receive);
  EXPECT_EQ(receive.error().kind, Kind::receiveTimeout);
}

TEST_F(HttpClientTest, RetriesReSendOnConnectionErrorsOnly) {
  int served = 0;
  HttpServer flaky([&](const ServedRequest& r) -> std::optional<QByteArray> {
    ++served;
    if (r.target == "/status") return HttpServer::reply(503, "busy");
    if (served <= 2) return QByteArray();  // closes without a reply
    return HttpServer::reply(200, "third time");
  });
  BaseOptions o;
  o.retry = {{1s, 2s, 3s}, retryOnConnectionErrors};
  HttpClient client(o, &clock_);
  std::vector<int> attempts;
  client.addInterceptor({.onRequest = [&](HttpRequest r) {
    attempts.push_back(r.attempt);
    return QtFuture::makeReadyFuture(Interceptor::RequestStep(r));
  }});

  auto r = awaitHttp(client.get(flaky.url("/data")), &clock_, 50ms);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "third time");
  EXPECT_EQ(served, 3);
  EXPECT_EQ(attempts, (std::vector<int>{0}));  // re-sends go past the request hooks

  served = 0;
  auto status = awaitHttp(client.get(flaky.url("/status")), &clock_, 50ms);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, Kind::badStatus);
  EXPECT_EQ(served, 1);
}

TEST_F(HttpClientTest, FollowsAtMostThreeRedirects) {
  HttpServer server([&](const ServedRequest& r) -> std::optional<QByteArray> {
    const int n = r.target.mid(1).toInt();
    if (n > 0) return HttpServer::reply(302, "", "Location: /" + QByteArray::number(n - 1) + "\r\n");
    return HttpServer::reply(200, "landed");
  });
  HttpClient client({}, &clock_);
  auto three = awaitHttp(client.get(server.url("/3")));
  ASSERT_TRUE(three) << three.error().message;
  EXPECT_EQ(three->body, "landed");
  EXPECT_EQ(three->url.path(), "/0");
  auto four = awaitHttp(client.get(server.url("/4")));
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().kind, Kind::tooManyRedirects);
}

TEST_F(HttpClientTest, CancelTokenAndCloseEndRequestsInFlight) {
  HttpServer silent([](const ServedRequest&) { return std::nullopt; });
  HttpClient client({}, &clock_);
  common::CancelToken token;
  auto f = client.get(silent.url("/a"), token);
  pump(50);
  token.cancel();
  auto r = awaitHttp(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::cancelled);
  // A cancelled token refuses at once.
  EXPECT_EQ(awaitHttp(client.get(silent.url("/b"), token)).error().kind, Kind::cancelled);

  auto g = client.get(silent.url("/c"));
  pump(50);
  client.close();
  EXPECT_EQ(awaitHttp(g).error().kind, Kind::cancelled);
  EXPECT_EQ(awaitHttp(client.get(silent.url("/d"))).error().message,
            "the client is closed (http://127.0.0.1:" + std::to_string(silent.port()) + ")");
}

TEST_F(HttpClientTest, InterceptorsChangeRequestsAndResults) {
  HttpServer server([](const ServedRequest& r) -> std::optional<QByteArray> {
    if (r.target == "/fail") return HttpServer::reply(500, "");
    return HttpServer::reply(200, "token=" + r.header("Authorization"));
  });
  HttpClient client({}, &clock_);
  client.addInterceptor({.onRequest = [](HttpRequest r) {
    r.headers.push_back({"Authorization", "abc"});
    if (r.url.path() == "/short") {
      HttpResponse canned;
      canned.status = 299;
      canned.request = r;
      return QtFuture::makeReadyFuture(Interceptor::RequestStep(HttpResult(canned)));
    }
    return QtFuture::makeReadyFuture(Interceptor::RequestStep(r));
  }});
  // The error hook recovers a failure by sending elsewhere through the client.
  client.addInterceptor({.onError = [&](HttpError e) {
    if (e.kind != Kind::badStatus) return QtFuture::makeReadyFuture(HttpResult(std::unexpected(e)));
    HttpRequest again = e.request;
    again.url = server.url("/ok");
    return client.sendOnce(again);
  }});
  client.addInterceptor({.onResponse = [](HttpResponse r) {
    r.body += "!";
    return QtFuture::makeReadyFuture(HttpResult(r));
  }});

  EXPECT_EQ(awaitHttp(client.get(server.url("/ok")))->body, "token=abc!");
  EXPECT_EQ(awaitHttp(client.get(server.url("/fail")))->body, "token=abc!");
  auto canned = awaitHttp(client.get(server.url("/short")));
  EXPECT_EQ(canned->status, 299);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(HttpClientTest, HttpsTrustsTheGivenAuthorityAndRefusesOthers) {
  const auto cert = testing::TestCertificate::make();
  HttpServer server([](const ServedRequest&) { return HttpServer::reply(200, "secret"); }, &cert);
  HttpClient untrusting({}, &clock_);
  auto refused = awaitHttp(untrusting.get(server.url("/")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::badCertificate);

  BaseOptions o;
  o.extraCaCertificates = {cert.certificate};
  HttpClient trusting(o, &clock_);
  auto ok = awaitHttp(trusting.get(server.url("/")));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "secret");
}

TEST(SafeUrlTextTest, KeepsSchemeHostAndPortOnly) {
  struct Case {
    const char* url;
    const char* text;
  } cases[] = {
      {"https://user:pass@sub.example.com/path/token?key=secret#frag", "https://sub.example.com:443"},
      {"http://example.com:8080/x", "http://example.com:8080"},
      {"http://[::1]:9/x", "http://[::1]:9"},
      {"http://localhost/", "http://localhost:80"},
      {"not a url", "://"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeUrlText(QUrl(c.url)), c.text) << c.url;
}

TEST_F(HttpClientTest, ProxyRoutingSendsAllButLoopbackAddressThroughTheMixedPort) {
  std::optional<int> running;
  std::vector<std::string> lines;
  HttpServer proxy([](const ServedRequest& r) { return HttpServer::reply(200, "via proxy " + r.target); });
  HttpServer origin([](const ServedRequest&) { return HttpServer::reply(200, "direct"); });
  installHttpOverrides([&] { return running; }, [&](const std::string& l) { lines.push_back(l); });
  HttpClient client({}, &clock_);
  const QString path = "/sub/token123?key=secret";

  // Not running: everything direct.
  EXPECT_EQ(awaitHttp(client.get(origin.url(path, "localhost")))->body, "direct");
  running = proxy.port();
  EXPECT_EQ(awaitHttp(client.get(origin.url(path)))->body, "direct");
  auto proxied = awaitHttp(client.get(origin.url(path, "localhost")));
  ASSERT_TRUE(proxied) << proxied.error().message;
  EXPECT_EQ(proxied->body, "via proxy http://localhost:" + QByteArray::number(origin.port()) + path.toUtf8());
  uninstallHttpOverrides();

  ASSERT_GE(lines.size(), 3u);
  const std::string port = std::to_string(origin.port());
  EXPECT_EQ(lines[0], "find http://localhost:" + port + " proxy:false");
  EXPECT_EQ(lines[1], "find http://127.0.0.1:" + port + " proxy:true");  // running, yet sent directly
  EXPECT_EQ(lines[2], "find http://localhost:" + port + " proxy:true");
  for (const auto& l : lines) EXPECT_EQ(l.find("token"), std::string::npos) << l;
}

TEST(HandleFindProxyTest, Decisions) {
  std::optional<int> port;
  BrindorHttpOverrides overrides([&] { return port; }, {});
  EXPECT_EQ(overrides.handleFindProxy(QUrl("https://example.com/")), "DIRECT");
  port = 7890;
  EXPECT_EQ(overrides.handleFindProxy(QUrl("https://example.com/")), "PROXY localhost:7890");
  EXPECT_EQ(overrides.handleFindProxy(QUrl("http://localhost:9090/")), "PROXY localhost:7890");
  EXPECT_EQ(overrides.handleFindProxy(QUrl("http://127.0.0.1:9090/")), "DIRECT");
  // Plain sockets and servers are never routed.
  EXPECT_EQ(overrides.queryProxy(QNetworkProxyQuery(QStringLiteral("example.com"), 80)).value(0).type(),
            QNetworkProxy::NoProxy);
  const auto viaProxy = overrides.queryProxy(QNetworkProxyQuery(QUrl("https://example.com/")));
  ASSERT_EQ(viaProxy.size(), 1);
  EXPECT_EQ(viaProxy[0].type(), QNetworkProxy::HttpProxy);
  EXPECT_EQ(viaProxy[0].hostName(), "localhost");
  EXPECT_EQ(viaProxy[0].port(), 7890);
}

}  // namespace
}  // namespace app::http
