/*
 * Tests the network detection state and the account data holders. The detection tests first use a
 * fake request and a virtual clock, where the test decides when an answer comes and how much time
 * passes, then a real HTTP request against loopback services. The account tests complete panel
 * replies by hand to see what the holders keep and when they tell their listeners.
 */
#include "app/providers/network_detection.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPromise>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "app/http/request.h"
#include "app/common/test_application.h"
#include "app/providers/user_data.h"
#include "app/testing/event_loop.h"
#include "app/testing/fake_request.h"

namespace app::providers {
namespace {

using namespace std::chrono_literals;
using models::IpInfo;
using models::NetworkDetectionState;

// This is also the value before the first check, so a fresh state already shows as checking.
const NetworkDetectionState kChecking{true, std::nullopt};
const NetworkDetectionState kNoResult{false, std::nullopt};

// One virtual clock drives both the debouncer and the detection's own timer, so `step` moves the
// 1200 ms start delay and the 300 ms no-result delay together. `isInit` is set because `check`
// returns at once without it.
class DetectionTest : public ::testing::Test {
 protected:
  DetectionTest() : global_(state::Services{}), debouncer_(clock_), detection_(global_, request_, debouncer_, clock_) {
    global_.appState = models::AppState::initial(models::Brightness::light, 14);
    global_.appState.isInit = true;
    // Records each value told to listeners, so a test can also prove that a value never showed in
    // between.
    QObject::connect(&detection_, &DetectionState::changed, [this] { seen_.push_back(detection_.value()); });
  }
  void step(std::chrono::milliseconds d) { testing::advance(clock_, d); }

  common::TestApplication qt_;
  state::GlobalState global_;
  common::ManualScheduler clock_;
  common::Debouncer debouncer_;
  testing::FakeRequest request_;
  DetectionState detection_;
  std::vector<NetworkDetectionState> seen_;
};

// The second call at 1000 ms restarts the delay. The first call alone would have fired at 1200 ms,
// yet at 2199 ms nothing has been asked; the request goes out at 2200 ms.
TEST_F(DetectionTest, ChecksOnceAfterTheLastCallAndShowsTheAddress) {
  EXPECT_EQ(detection_.value(), kChecking);
  detection_.startCheck();
  step(1000ms);
  detection_.startCheck();
  step(1199ms);
  EXPECT_TRUE(request_.calls.empty());
  step(1ms);
  ASSERT_EQ(request_.calls.size(), 1u);
  request_.answer(IpInfo{"203.0.113.7", "NL"});
  step(0ms);
  EXPECT_EQ(detection_.value(), (NetworkDetectionState{false, IpInfo{"203.0.113.7", "NL"}}));

  // Proxy off at the last check and still off, address known: nothing is asked.
  detection_.check();
  EXPECT_EQ(request_.calls.size(), 1u);
  detection_.tryStartCheck();
  step(2000ms);
  // 2000 ms is longer than the 1200 ms delay, so a check scheduled by `tryStartCheck` would have
  // been seen.
  EXPECT_EQ(request_.calls.size(), 1u);
  // The proxy started since: a check runs although an address is known.
  global_.appState.runTime = 5;
  detection_.check();
  EXPECT_EQ(request_.calls.size(), 2u);
  // The known address is dropped as soon as the new check starts, not when its answer comes.
  EXPECT_EQ(detection_.value(), kChecking);
}

// An answer without an address starts a 300 ms timer instead of ending the check. A new check
// stops that timer, so quick repeats stay on checking without a flicker of no result.
TEST_F(DetectionTest, NoResultShowsAfter300MsUnlessANewCheckComesFirst) {
  global_.appState.isInit = false;
  detection_.check();
  EXPECT_TRUE(request_.calls.empty());
  // Before the app is initialised a check returns early: no request and no change told.
  EXPECT_TRUE(seen_.empty());
  global_.appState.isInit = true;

  detection_.check();
  request_.answer(std::nullopt);
  step(299ms);
  EXPECT_EQ(detection_.value(), kChecking);
  step(1ms);
  EXPECT_EQ(detection_.value(), kNoResult);
  // After no result a new check runs even with the proxy still off.
  detection_.tryStartCheck();
  step(1200ms);
  // The skip for a proxy that stays off also needs a known address, and here there is none, so the
  // second request goes out.
  ASSERT_EQ(request_.calls.size(), 2u);
  request_.answer(std::nullopt);
  step(100ms);
  detection_.check();  // within the 300 ms: the no-result value never shows
  step(1000ms);
  // The third request is never answered, so the state stays on checking long after the second
  // one's 300 ms have passed.
  EXPECT_EQ(detection_.value(), kChecking);
  // The one no-result value is from the first check; the second check's timer was stopped 100 ms
  // in.
  EXPECT_EQ(std::count(seen_.begin(), seen_.end(), kNoResult), 1);
}

// Starting a check cancels the token of the one before it. The older check then writes checking
// and no result, so it can't hide what the newer one is about to find.
TEST_F(DetectionTest, ANewerCheckCancelsTheRunningOne) {
  detection_.check();
  global_.appState.runTime = 1;
  detection_.check();
  ASSERT_EQ(request_.calls.size(), 2u);
  EXPECT_TRUE(request_.calls[0].token.isCancelled());
  step(0ms);
  EXPECT_EQ(detection_.value(), kChecking);  // the cancelled check wrote checking
  request_.answer(IpInfo{"198.51.100.2", "JP"});
  step(0ms);
  EXPECT_EQ(detection_.value().ipInfo->countryCode, "JP");
}

// Plays an IP-information service on a loopback port: each connection gets
// the next canned reply.
class FakeIpService {
 public:
  explicit FakeIpService(std::vector<QByteArray> replies) : replies_(std::move(replies)) {
    // Port 0 lets the system pick a free port, which `url` reads back, so several services can run
    // side by side.
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
          if (!s->readAll().contains("\r\n\r\n")) return;
          // Once the canned replies are used up, further requests get a bare 500 status line.
          const QByteArray reply = served_ < replies_.size() ? replies_[served_] : QByteArray("HTTP/1.1 500 x\r\n");
          ++served_;
          s->write(reply);
          // Closes after the written reply has been sent, which suits the `Connection: close` in
          // the canned replies.
          s->disconnectFromHost();
        });
      }
    });
  }
  QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/json").arg(server_.serverPort())); }
  std::size_t served() const { return served_; }

  // The length is taken from the body, so the header cannot disagree with it.
  static QByteArray ok(const QByteArray& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  QTcpServer server_;
  std::vector<QByteArray> replies_;
  std::size_t served_ = 0;
};

// Waits on the real event loop (sockets) for up to 30 s, moving the virtual
// clock of the app's own timers 1 ms every 2 ms.
template <class Pred>
bool waitFor(Pred done, common::ManualScheduler& clock) {
  // The 30 s limit is real time, so a check that never ends fails the test instead of hanging it.
  QElapsedTimer waited;
  waited.start();
  while (!done() && waited.elapsed() < 30000) {
    QEventLoop loop;
    QTimer::singleShot(2, &loop, &QEventLoop::quit);
    loop.exec();
    // Virtual time runs at no more than half the speed of real time: the 300 ms no-result delay
    // takes at least 600 ms here.
    clock.advance(1ms);
  }
  return done();
}

// The first service answers 200 with seven bytes that are not JSON, which must count as a failure
// of that service and not of the whole check. The address then has to come from the second one.
TEST(DetectionHttpTest, FindsTheAddressThroughALocalService) {
  common::TestApplication qt;
  state::GlobalState global{state::Services{}};
  global.appState = models::AppState::initial(models::Brightness::light, 14);
  global.appState.isInit = true;
  common::ManualScheduler clock;
  common::Debouncer debouncer(clock);
  FakeIpService broken({"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nnot-obj"});
  FakeIpService good({FakeIpService::ok(R"({"ip":"192.0.2.10","country_code":"SE"})")});
  http::RequestOptions options;
  options.ipServices = {{broken.url(), &IpInfo::fromIpCcJson}, {good.url(), &IpInfo::fromIpCountryCodeJson}};
  // The request gets the same virtual clock as the detection, so `waitFor` moves the timers of
  // both.
  options.scheduler = &clock;
  http::Request check(options);
  DetectionState detection(global, check, debouncer, clock);
  detection.check();
  EXPECT_EQ(detection.value(), kChecking);
  ASSERT_TRUE(waitFor([&] { return !detection.value().isLoading; }, clock));
  EXPECT_EQ(detection.value(), (NetworkDetectionState{false, IpInfo{"192.0.2.10", "SE"}}));

  // Every service failing gives no result, 300 ms after the last failure.
  FakeIpService down({"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
  options.ipServices = {{down.url(), &IpInfo::fromIpCountryCodeJson}};
  http::Request failing(options);
  global.appState.runTime = 1;
  DetectionState second(global, failing, debouncer, clock);
  second.check();
  // Covers both the failed request and the 300 ms delay after it, since loading ends when that
  // timer fires.
  ASSERT_TRUE(waitFor([&] { return !second.value().isLoading; }, clock));
  EXPECT_EQ(second.value(), kNoResult);
  // A failing service is asked once; no result does not start another attempt.
  EXPECT_EQ(down.served(), 1u);
}

// A failed fetch leaves no record but is still told to listeners, which is why `told` is 1 while
// the value stays empty.
TEST(AccountDataTest, HoldersKeepThePanelRecordsAndFailuresGiveNone) {
  common::TestApplication qt;
  testing::FakeApiService api;
  SubscribeInfoNotifier subscribe(&api);
  UserInfoNotifier user;
  EXPECT_FALSE(subscribe.value());
  EXPECT_FALSE(user.value());
  int told = 0;
  QObject::connect(&subscribe, &SubscribeInfoNotifier::changed, [&] { ++told; });

  subscribe.fetchSubscribeInfo();  // not signed in
  testing::settle();
  EXPECT_FALSE(subscribe.value());
  EXPECT_EQ(told, 1);

  models::SubscribeInfo info;
  // 2^30, that is 1073741824, still fits a 32-bit int.
  info.transferEnable = 1 << 30;
  api.subscribeInfo = models::Result<models::SubscribeInfo>::success(info);
  subscribe.fetchSubscribeInfo();
  testing::settle();
  ASSERT_TRUE(subscribe.value());
  EXPECT_EQ(subscribe.value()->transferEnable, 1 << 30);
  subscribe.clearSubscribeInfo();
  EXPECT_FALSE(subscribe.value());

  models::UserInfo me;
  me.email = "a@example.org";
  user.setValue(me);
  EXPECT_EQ(user.value()->email, "a@example.org");
  user.clearUserInfo();
  EXPECT_FALSE(user.value());
}

models::SubscribeInfo withUrl(const char* url) {
  models::SubscribeInfo info;
  info.subscribeUrl = url;
  return info;
}

// A panel client whose subscription replies the test completes in its own order.
class HeldApiService final : public common::ApiService {
 public:
  QFuture<models::Result<models::UserInfo>> fetchUserInfo() override {
    return QtFuture::makeReadyFuture(models::Result<models::UserInfo>::error("unused"));
  }
  QFuture<models::Result<models::SubscribeInfo>> fetchSubscribeInfo() override {
    auto& p = held.emplace_back(std::make_unique<QPromise<models::Result<models::SubscribeInfo>>>());
    p->start();
    return p->future();
  }
  // `i` counts the fetches in the order they were started, so a test can answer the later one
  // first.
  void answer(std::size_t i, models::Result<models::SubscribeInfo> r) {
    held[i]->addResult(std::move(r));
    held[i]->finish();
  }
  std::vector<std::unique_ptr<QPromise<models::Result<models::SubscribeInfo>>>> held;
};

// A second fetch does not cancel the first. The replies come in reverse order, so the one started
// first is stored last and stays.
TEST(AccountDataTest, OverlappingFetchesEachStoreTheirOwnAndTheLastToCompleteWins) {
  common::TestApplication app;
  HeldApiService api;
  SubscribeInfoNotifier subscribe(&api);
  subscribe.fetchSubscribeInfo();
  subscribe.fetchSubscribeInfo();
  ASSERT_EQ(api.held.size(), 2u);
  api.answer(1, models::Result<models::SubscribeInfo>::success(withUrl("http://127.0.0.1/second")));
  testing::settle();
  EXPECT_EQ(subscribe.value()->subscribeUrl, "http://127.0.0.1/second");
  api.answer(0, models::Result<models::SubscribeInfo>::success(withUrl("http://127.0.0.1/first")));
  testing::settle();
  EXPECT_EQ(subscribe.value()->subscribeUrl, "http://127.0.0.1/first");
}

// Each provider function returns the same object on every call, so a record set through one call
// is found by the next.
TEST(AccountDataTest, TheHoldersLiveForTheWholeRun) {
  common::TestApplication app;
  subscribeInfoProvider().setValue(withUrl("http://127.0.0.1/kept"));
  EXPECT_EQ(&subscribeInfoProvider(), &subscribeInfoProvider());
  EXPECT_EQ(subscribeInfoProvider().value()->subscribeUrl, "http://127.0.0.1/kept");
  // The holder outlives this test, so the record is cleared for whatever runs after it in the
  // process.
  subscribeInfoProvider().clearSubscribeInfo();
  EXPECT_EQ(&userInfoProvider(), &userInfoProvider());
}

}  // namespace
}  // namespace app::providers
