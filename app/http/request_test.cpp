/*
 * Drives the request class against loopback servers and checks the version comparison as a plain
 * function. A test has the fixture start servers, pairs each one with a reply reader, and builds
 * options that carry the fixture's manual clock. Two kinds of time therefore apply: network
 * traffic moves when the event loop is pumped, while the request's own time limits move only when
 * a test advances that clock. The order within a test matters, since the clock may be advanced
 * only after the requests are under way.
 */
#include "app/http/request.h"

#include <QPromise>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkProxyFactory>

#include <nlohmann/json.hpp>

#include "app/common/package_info.h"
#include "app/common/scheduler.h"
#include "app/common/test_application.h"
#include "app/http/proxy_routing.h"
#include "app/testing/http_server.h"

namespace app::http {
namespace {

using namespace std::chrono_literals;
using models::IpInfo;
using testing::HttpServer;
using testing::ServedRequest;
using IpResult = models::Result<IpInfo>;

// Pumps the event loop on the calling thread, because the replies arrive there as events and a
// plain blocking wait would never see them. The 15 s limit is real time, independent of the manual
// clock, and turns a hang into an exception.
template <class T>
T awaitRequest(QFuture<T> f, common::ManualScheduler* clock = nullptr, std::chrono::milliseconds step = 0ms) {
  QElapsedTimer t;
  t.start();
  while (!f.isFinished()) {
    if (t.elapsed() > 15000) throw std::runtime_error("did not finish");
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (clock && step.count() > 0) clock->advance(step);
  }
  return f.result();
}

// Returns silently after 10 s even when the condition never held, so a test that depends on it
// must check the outcome itself.
void pumpUntil(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override { uninstallHttpOverrides(); }

  /// Seven services on loopback; `answers[i]` is the reply of service i (none holds it).
  void startServices(std::vector<std::optional<QByteArray>> answers) {
    for (auto& a : answers) {
      // The handler copies its reply, because `answers` ends with this call while the server goes
      // on answering. Servers are appended, so a second set needs `servers_` cleared first.
      servers_.push_back(std::make_unique<HttpServer>([a](const ServedRequest&) { return a; }));
    }
  }
  // Pairs by position: `readers` needs at least one entry per running server.
  std::vector<IpService> services(const std::vector<IpService::Reader>& readers) {
    std::vector<IpService> out;
    for (std::size_t i = 0; i < servers_.size(); ++i) out.push_back({servers_[i]->url("/json"), readers[i]});
    return out;
  }
  RequestOptions options(std::vector<IpService> services) {
    RequestOptions o;
    o.ipServices = std::move(services);
    o.ipCheckUserAgent = "Mozilla/5.0 (test) Marvetta";
    // The request keeps a pointer to the fixture's clock, so time limits stand still until a test
    // advances it.
    o.scheduler = &clock_;
    return o;
  }
  std::size_t served() const {
    std::size_t n = 0;
    for (const auto& s : servers_) n += s->requests().size();
    return n;
  }

  // Declared first and so destroyed last: the application outlives the clock and the servers.
  common::TestApplication qt_;
  common::ManualScheduler clock_;
  std::vector<std::unique_ptr<HttpServer>> servers_;
};

// The app's own readers in service order, so the reply of server i must use the field names of
// default service i.
std::vector<IpService::Reader> defaultReaders() {
  std::vector<IpService::Reader> r;
  for (const auto& s : RequestOptions::defaultIpServices()) r.push_back(s.reader);
  return r;
}

TEST_F(RequestTest, DefaultServicesFollowTheFixedSchemesAndPaths) {
  const auto s = RequestOptions::defaultIpServices();
  ASSERT_EQ(s.size(), 7u);
  const std::vector<std::pair<QString, QString>> expected = {
      {"https", "/"}, {"https", "/"}, {"https", "/json"}, {"https", "/json"},
      {"http", "/json"}, {"https", "/geoip"}, {"https", "/json"}};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(s[i].url.scheme(), expected[i].first) << i;
    EXPECT_EQ(s[i].url.path(), expected[i].second) << i;
  }
  // Each reads its own fields.
  const nlohmann::ordered_json replies[] = {
      {{"ip", "a"}, {"country_code", "DE"}}, {{"ip", "a"}, {"cc", "DE"}},
      {{"ip", "a"}, {"country_code", "DE"}}, {{"ip", "a"}, {"cc", "DE"}},
      {{"query", "a"}, {"countryCode", "DE"}}, {{"ip", "a"}, {"country_code", "DE"}},
      {{"ip", "a"}, {"country", "DE"}}};
  for (std::size_t i = 0; i < 7; ++i) {
    auto info = s[i].reader(replies[i]);
    ASSERT_TRUE(info) << i;
    EXPECT_EQ(*info, (IpInfo{"a", "DE"})) << i;
    // For the last service both names are present and only the types are wrong, which shows that a
    // number is not converted to text.
    EXPECT_FALSE(s[i].reader({{"ip", 1}, {"country", 2}})) << i;
  }
}

TEST_F(RequestTest, FirstValidAnswerWinsAndTheOthersAreCancelled) {
  // Server 3 answers with the "ip" and "cc" fields its reader expects. Server 5 answers with
  // status 200 but no JSON, which must not end the check, and the other five hold their requests
  // open.
  std::vector<std::optional<QByteArray>> answers(7, std::nullopt);
  answers[3] = HttpServer::reply(200, R"({"ip":"203.0.113.7","cc":"DE"})");
  answers[5] = HttpServer::reply(200, "not json");
  startServices(answers);
  Request request(options(services(defaultReaders())));
  common::CancelToken token;
  auto r = awaitRequest(request.checkIp(token));
  ASSERT_TRUE(r.isSuccess());
  ASSERT_TRUE(r.data);
  EXPECT_EQ(*r.data, (IpInfo{"203.0.113.7", "DE"}));
  EXPECT_TRUE(token.isCancelled());
  // The winning answer can finish the check before every server has recorded its request, so the
  // count is awaited before it is compared.
  pumpUntil([&] { return served() == 7; });
  EXPECT_EQ(served(), 7u);
  EXPECT_EQ(servers_[0]->requests()[0].header("User-Agent"), "Mozilla/5.0 (test) Marvetta");
}

TEST_F(RequestTest, SevenFailuresGiveNoneAndACancelGivesCancelled) {
  // Six refuse; the seventh answers too much to be read.
  std::vector<std::optional<QByteArray>> refusing(7, HttpServer::reply(404, "no"));
  // The padding alone is 65536 bytes, so the whole body exceeds the bound. Its fields are valid
  // for this reader, so without the bound the check would succeed with "FR".
  refusing[6] = HttpServer::reply(200, R"({"ip":"198.51.100.1","country":"FR","pad":")" +
                                           QByteArray(RequestOptions::kIpReplyBound, 'x') + "\"}");
  startServices(refusing);
  Request request(options(services(defaultReaders())));
  auto none = awaitRequest(request.checkIp(common::CancelToken()));
  EXPECT_TRUE(none.isSuccess());
  EXPECT_FALSE(none.data);

  // Dropping the old servers also restarts `served()` from zero.
  servers_.clear();
  startServices(std::vector<std::optional<QByteArray>>(7, std::nullopt));
  Request silent(options(services(defaultReaders())));
  common::CancelToken token;
  auto f = silent.checkIp(token);
  pumpUntil([&] { return served() == 7; });
  token.cancel();
  auto cancelled = awaitRequest(f);
  EXPECT_FALSE(cancelled.isSuccess());
  EXPECT_EQ(cancelled.message, "cancelled");

  // Silent services: each request's 10 s bound is a failure; the seventh gives none.
  auto bounded = silent.checkIp(common::CancelToken());
  // The same servers already recorded seven requests for the cancelled check, so the second round
  // is complete at 14.
  pumpUntil([&] { return served() == 14; });
  clock_.advance(9999ms);
  // Gives a limit that fired too early the chance to be delivered. One more millisecond then
  // reaches exactly 10000 ms.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_FALSE(bounded.isFinished());
  clock_.advance(1ms);
  auto r = awaitRequest(bounded);
  EXPECT_TRUE(r.isSuccess());
  EXPECT_FALSE(r.data);
}

TEST_F(RequestTest, ProfileDownloadSendsTheCurrentUserAgentAndKeepsHeaders) {
  HttpServer server([](const ServedRequest& r) {
    return HttpServer::reply(200, "proxies: []\n", "Subscription-Userinfo: upload=1; total=2\r\nX-Ua: " +
                                                       r.header("User-Agent") + "\r\n");
  });
  std::string ua = "Wexmont/v1.2.3 korvo-sorrel Platform/macos";
  RequestOptions o = options({});
  // Captures the variable by reference, so assigning `ua` later changes the next download of the
  // same request object.
  o.downloadUserAgent = [&] { return ua; };
  Request request(o);
  auto r = awaitRequest(request.getFileResponseForUrl(server.url("/sub?token=1").toString().toStdString()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "proxies: []\n");
  EXPECT_EQ(r->header("subscription-userinfo"), (QList<QByteArray>{"upload=1; total=2"}));
  EXPECT_EQ(r->header("x-ua").value(0), "Wexmont/v1.2.3 korvo-sorrel Platform/macos");
  ua = "custom-agent";
  awaitRequest(request.getFileResponseForUrl(server.url("/sub").toString().toStdString()));
  EXPECT_EQ(server.requests().back().header("User-Agent"), "custom-agent");

  // The second call must do nothing. A download asked for after disposal still finishes, with an
  // error, instead of hanging.
  request.dispose();
  request.dispose();
  EXPECT_TRUE(request.isDisposed());
  EXPECT_FALSE(awaitRequest(request.getFileResponseForUrl(server.url("/sub").toString().toStdString())));
}

TEST(UpdateNoticeTest, ComparesVersionsWithoutTheirV) {
  // The pairs cover comparison by number (1.2.10 is above 1.2.9, though not as text), the build
  // number after "+" (5 is above 4, and none is below 1), a version with a single part, one that
  // does not read, and surrounding blanks.
  struct Case {
    const char* manifest;
    const char* app;
    bool newer;
  } cases[] = {
      {"v1.2.10", "1.2.9", true},   {"1.2.9+5", "1.2.9+4", true}, {"1.2.9", "1.2.9+1", false},
      {"1.2.9", "v1.2.9", false},   {"2", "1.9.9", true},         {"x.1", "1.0.0", false},
      {" v1.3.0 ", "1.2.0", true},
  };
  for (const auto& c : cases) {
    auto notice = updateNotice({c.manifest, "notes", std::nullopt}, c.app);
    EXPECT_EQ(notice.has_value(), c.newer) << c.manifest << " vs " << c.app;
  }
  auto n = updateNotice({"v2.0.0", "notes", "https://dl.example/app.dmg"}, "1.0.0");
  ASSERT_TRUE(n);
  // Comparing the dumped text also fixes the key order, and shows that the version keeps its "v"
  // in the notice although the comparison drops it.
  EXPECT_EQ(n->dump(),
            R"({"tag_name":"v2.0.0","name":"v2.0.0","body":"notes","html_url":"https://dl.example/app.dmg",)"
            R"("download_url":"https://dl.example/app.dmg","version":"v2.0.0","processor":"amd"})");
  EXPECT_EQ((*updateNotice({"v2.0.0", "notes", std::nullopt, "arm"}, "1.0.0"))["processor"], "arm");
  auto bare = updateNotice({"v2.0.0", "", std::nullopt}, "1.0.0");
  EXPECT_EQ((*bare)["html_url"], "");
  EXPECT_TRUE((*bare)["download_url"].is_null());
}

// Against the version the app is built as: one ahead is offered; the same,
// written with a "v" or blanks, is not.
TEST(UpdateNoticeTest, TheBuiltVersionAgainstManifests) {
  const std::string built = common::appVersion();
  ASSERT_FALSE(built.empty());
  // Raises the major number by one: a build of 1.4.2 gives "v2.0.0". The built version must start
  // with a number, or `std::stoi` throws.
  const std::string ahead = "v" + std::to_string(std::stoi(built.substr(0, built.find('.'))) + 1) + ".0.0";
  EXPECT_TRUE(updateNotice({ahead, "notes", std::nullopt}, built)) << ahead << " vs " << built;
  for (const std::string& same : {built, "v" + built, " v" + built + " ", "  " + built})
    EXPECT_FALSE(updateNotice({same, "notes", std::nullopt}, built)) << '"' << same << "\" vs " << built;
}

TEST_F(RequestTest, CheckForUpdateNeverFails) {
  RequestOptions o = options({});
  o.appVersion = "1.0.0";
  o.fetchUpdate = [] {
    return QtFuture::makeExceptionalFuture<std::optional<UpdateManifest>>(
        std::make_exception_ptr(std::runtime_error("offline")));
  };
  EXPECT_FALSE(awaitRequest(Request(o).checkForUpdate()));
  o.fetchUpdate = [] { return QtFuture::makeReadyFuture(std::optional<UpdateManifest>(UpdateManifest{"1.1", "", {}})); };
  EXPECT_TRUE(awaitRequest(Request(o).checkForUpdate()));
  // A fetch cancelled (its request dropped at exit) gives no notice.
  o.fetchUpdate = [] {
    QPromise<std::optional<UpdateManifest>> dropped;
    dropped.start();
    return dropped.future();  // cancelled as the promise goes
  };
  // The temporary request is gone after this statement and no events are pumped, so the future
  // must already be finished. It must also hold a result, since reading one from a cancelled
  // future is not valid.
  QFuture<std::optional<nlohmann::ordered_json>> cancelled = Request(o).checkForUpdate();
  ASSERT_TRUE(cancelled.isFinished());
  EXPECT_FALSE(cancelled.isCanceled());
  EXPECT_FALSE(cancelled.result());
}

}  // namespace
}  // namespace app::http
