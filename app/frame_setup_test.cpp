// The home frame over the real app state: the items follow the view width,
// the logs setting and the remote "More" link; the rail's labels, the side
// width and the dashboard's order go to the settings and back to the frame.
#include "app/frame_setup.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/common/future.h"
#include "app/common/test_application.h"
#include "app/home/home_frame.h"
#include "app/home/campus_network.h"
#include "app/home/carousel_banner.h"
#include "app/home/image_loader.h"
#include "app/home/more_page.h"
#include "app/api/config_service.h"
#include "app/models/remote_config.h"
#include "app/testing/fake_panel.h"
#include "app/home/subscription_check.h"
#include "app/plans/subscription_card.h"
#include "app/providers/payment_success.h"
#include "app/providers/providers.h"
#include "app/state/global_state.h"
#include "app/testing/http_server.h"

namespace app {
namespace {

// Keeps the items' own order, so the comparisons below check where an entry stands as well as
// whether it is there.
QStringList labels(const home::HomeFrame& frame) {
  QStringList out;
  for (const QVariant& v : frame.items()) out << v.toMap().value("label").toString();
  return out;
}

TEST(FrameSetupTest, TheFrameFollowsTheAppStateAndStoresItsChoices) {
  common::TestApplication qt;
  state::GlobalState global{state::Services{}};
  global.appState = models::AppState::initial(models::Brightness::light, 14);
  providers::AppProviders p(global);
  // Set before followNavigation, so the frame's first items are already those of a wide view: 1000
  // gives the full layout, 500 further down the mobile one.
  p.app.viewSize.setValue(models::Size{1000, 700});
  home::HomeFrame frame(settingsHooks(p));
  followNavigation(frame, p);
  EXPECT_FALSE(frame.mobile());
  EXPECT_EQ(labels(frame), (QStringList{"dashboard", "plans", "profile"}));

  // Only the setting changes here; the frame is not told, so the new "logs" entry has to reach it
  // through followNavigation.
  p.config.appSetting.updateState([](models::AppSettingProps s) {
    s.openLogs = true;
    return s;
  });
  p.state.hasMore.setValue(true);  // a configuration naming its links file
  EXPECT_EQ(labels(frame), (QStringList{"dashboard", "logs", "plans", "more", "profile"}));

  // The index is the page's place among the items shown, not a fixed number. With dashboard 0,
  // logs 1 and plans 2, "more" is 3; at width 500 "logs" drops out and the same page becomes 2,
  // though the current label did not change.
  p.app.currentPageLabel.setValue(enums::PageLabel::more);
  EXPECT_EQ(frame.pageIndex(), 3);
  p.app.viewSize.setValue(models::Size{500, 700});
  EXPECT_TRUE(frame.mobile());
  EXPECT_EQ(labels(frame), (QStringList{"dashboard", "plans", "more", "profile"}));
  EXPECT_EQ(frame.pageIndex(), 2);

  // The toggle goes out through the settings hook and comes back through followNavigation, so both
  // ends are checked.
  frame.toggleShowLabel();
  EXPECT_FALSE(p.config.appSetting.value().showLabel);
  EXPECT_FALSE(frame.showLabel());

  // The frame deals in names and the setting in enum values. A name that matches no widget is
  // dropped, so "nonsense" is in neither list afterwards.
  frame.storeDashboardCards({"tunButton", "outboundMode", "nonsense"});
  EXPECT_EQ(p.config.appSetting.value().dashboardWidgets,
            (std::vector{enums::DashboardWidget::tunButton, enums::DashboardWidget::outboundMode}));
  EXPECT_EQ(frame.dashboardCards(), (QStringList{"tunButton", "outboundMode"}));

  p.app.viewSize.setValue(models::Size{1000, 700});
  // The second number is what reaches the state; the first matches the view width set just above.
  frame.reportContentWidth(1000, 912);
  EXPECT_EQ(p.state.contentWidth.value(), 912);
}

// Each payment checks the subscription again while a frame is up; a frame
// torn down hears none, and the next frame runs its own first check.
TEST(FrameSetupTest, APaymentChecksAgainOnlyWhileAFrameIsUp) {
  common::TestApplication qt;
  int checks = 0;
  home::SubscriptionCheckHost host;
  // A check asks for the token once, which makes this hook the counter. Having no token ends the
  // check without waiting, so the counts can be read straight after each call, with no event loop
  // run.
  host.token = [&checks] {
    ++checks;
    return std::optional<std::string>();  // each check ends at once, asking to sign in
  };
  home::SubscriptionCheck check(host);
  // Connected before any frame exists, so the payment that follows shows that being connected is
  // not enough: a frame must be up as well.
  recheckOnPayment(check);
  providers::PaymentSuccessNotifier& paid = providers::paymentSuccessNotifierProvider();

  paid.notifyPaymentSuccess();
  EXPECT_EQ(checks, 0) << "no frame yet";
  // Mounting runs the first check by itself and returns the id that tearDown() needs to tell this
  // frame from a later one.
  const int first = check.mount();
  EXPECT_EQ(checks, 1);
  check.check();
  EXPECT_EQ(checks, 1) << "one check per frame";
  // Two payments in a row with nothing reset between them: 1 check becomes 3, so neither is merged
  // with the other.
  paid.notifyPaymentSuccess();
  paid.notifyPaymentSuccess();
  EXPECT_EQ(checks, 3) << "every payment is heard, whatever the flag's value";
  EXPECT_FALSE(check.loading());

  check.tearDown(first);
  paid.notifyPaymentSuccess();
  EXPECT_EQ(checks, 3);
  const int second = check.mount();  // signed in again: a new frame
  EXPECT_EQ(checks, 4);
  paid.notifyPaymentSuccess();
  EXPECT_EQ(checks, 5);
  // The second frame is up, so a teardown carrying the first frame's id must change nothing; the
  // next payment still counts, 5 to 6.
  check.tearDown(first);  // an earlier frame's page going late
  paid.notifyPaymentSuccess();
  EXPECT_EQ(checks, 6) << "the frame up stopped hearing payments";
  check.tearDown(second);
  paid.notifyPaymentSuccess();
  EXPECT_EQ(checks, 6);
}

// A payment reloads the account card while it is built, never after.
TEST(FrameSetupTest, APaymentReloadsTheAccountCardWhileItIsBuilt) {
  common::TestApplication qt;
  int fetches = 0;
  // Holds every reply open until the test completes it, so the card can be looked at while its
  // fetches are still under way.
  std::vector<common::Completer<common::Result<models::UserInfo>>> replies;
  plans::SubscriptionCardHooks h;
  h.fetchUserInfo = [&] {
    ++fetches;
    replies.emplace_back();
    return replies.back().future();
  };
  // Neither stored user nor subscription data is offered, so the card has only the fetch to go by.
  h.userInfo = [] { return std::optional<models::UserInfo>(); };
  h.subscribeInfo = [] { return std::optional<models::SubscribeInfo>(); };
  h.now = [] { return std::chrono::milliseconds(0); };
  plans::SubscriptionCardController card(h);
  reloadOnPayment(card);
  providers::PaymentSuccessNotifier& paid = providers::paymentSuccessNotifierProvider();
  paid.notifyPaymentSuccess();
  EXPECT_EQ(fetches, 0) << "not built yet";
  card.start();
  EXPECT_EQ(fetches, 1);
  // The first fetch is still unanswered, yet the payment starts a second one at once instead of
  // waiting for it.
  paid.notifyPaymentSuccess();
  EXPECT_EQ(fetches, 2);
  EXPECT_TRUE(card.loading()) << "Loading... at once";
  // Answers both fetches, the older one too, with a failure; the events processed next let the
  // card take the replies in.
  for (auto& r : replies) r.complete(common::Result<models::UserInfo>::error("offline"));
  QCoreApplication::processEvents();
  EXPECT_TRUE(card.hasError());
  card.leave();
  paid.notifyPaymentSuccess();
  EXPECT_EQ(fetches, 2);
}

TEST(FrameSetupTest, TheLinksFileComesThroughAClientOfItsOwn) {
  common::TestApplication qt;
  // Keeps a proxy from coming between the client and the local test server.
  QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
  testing::HttpServer server([](const testing::ServedRequest& r) -> std::optional<QByteArray> {
    if (r.target == "/more.json") return testing::HttpServer::reply(200, R"({"groups": []})");
    // 2 MiB against the limit of 1 MiB, so this body is twice what the client takes.
    if (r.target == "/big.json") return testing::HttpServer::reply(200, QByteArray(2 * 1024 * 1024, ' '));
    return testing::HttpServer::reply(404, "no");
  });
  auto fetch = [](const QUrl& url) {
    // The reply arrives through the event loop, so the loop is run until the future is finished;
    // calling result() earlier would block this thread.
    QFuture<home::MoreReply> f = fetchLinksFile(url.toString().toStdString());
    while (!f.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return f.result();
  };
  const home::MoreReply ok = fetch(server.url("/more.json"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"groups": []})");
  EXPECT_EQ(fetch(server.url("/gone.json")).status, 404);  // a status, not a failure
  // A body over the limit is reported as an error, not handed over cut short.
  EXPECT_TRUE(fetch(server.url("/big.json")).error.has_value());
  // Without a request on record the loop below would pass without checking anything.
  ASSERT_FALSE(server.requests().empty());
  for (const testing::ServedRequest& r : server.requests()) EXPECT_TRUE(r.header("Authorization").isEmpty());

  // A links file the configuration names by another scheme is a failed
  // fetch, shown on the page as one; a local file is never read.
  for (const char* address : {"ftp://x", "file:///etc/passwd"}) {
    SCOPED_TRACE(address);
    const home::MoreReply refused = fetch(QUrl(address));
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_TRUE(refused.body.isEmpty());
    EXPECT_NE(refused.error->find("not a web address"), std::string::npos) << *refused.error;
  }
  home::MorePageHooks hooks;
  // The same refused address again, this time through the page's model, to see that the error text
  // reaches what the page shows.
  hooks.moreUrl = [] { return std::optional<std::string>("ftp://x"); };
  hooks.fetch = &fetchLinksFile;
  home::MorePageModel page(hooks);
  page.load();
  // Bounds the wait to 10 s, so a page that never stops loading fails the checks below instead of
  // hanging the run.
  QElapsedTimer waited;
  waited.start();
  while (page.loading() && waited.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(page.hasError());
  EXPECT_TRUE(page.error().contains(": not a web address (ftp://x")) << page.error().toStdString();
}

// What the dashboard reads of the fake panel: its banners (three load, three
// fail), its links file and its campus lines.
TEST(FrameSetupTest, TheDashboardOverTheFakePanel) {
  common::TestApplication qt;
  QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
  // Static, so it is made when the test first gets here and kept until the program ends.
  static testing::FakePanel fake(PYTHON3_PATH, FAKE_PANEL_PATH);
  const home::MoreReply configReply = [&] {
    QFuture<home::MoreReply> f = fetchLinksFile(fake.url("/config.json").toString().toStdString());
    while (!f.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return f.result();
  }();
  const auto json = api::decodeConfigData(configReply.body.toStdString());
  // Each stage is asserted before the next one dereferences its result.
  ASSERT_TRUE(json);
  const auto remote = models::RemoteConfig::fromJson(*json);
  ASSERT_TRUE(remote.has_value());

  const std::vector<models::Carousel> banners = home::shownCarousel(remote->carousel);
  ASSERT_EQ(banners.size(), 6u);
  home::ImageLoaderOptions o;
  // Short enough that even six time-outs in a row, 4.8 s, stay within the 5 s waited below.
  o.timeout = std::chrono::milliseconds(800);
  home::ImageLoader loader(o);
  std::vector<QString> keys;
  // The keys keep the banners' order, which lets the results be compared by position.
  for (const models::Carousel& b : banners) keys.push_back(loader.load(QUrl(QString::fromStdString(b.image)), {0, 360}));
  QElapsedTimer t;
  t.start();
  // A failed image counts as finished here, so the wait ends once nothing is loading any more,
  // whatever the outcome.
  auto loading = [&] {
    for (const QString& k : keys)
      if (loader.progress(k).status == home::ImageLoader::Status::loading) return true;
    return false;
  };
  while (loading() && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  std::vector<bool> ready;
  // Anything but ready is false, an image still loading included.
  for (const QString& k : keys) ready.push_back(loader.progress(k).status == home::ImageLoader::Status::ready);
  EXPECT_EQ(ready, (std::vector<bool>{true, true, true, false, false, false}));

  QFuture<home::MoreReply> more = fetchLinksFile(remote->more);
  while (!more.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  const auto links = home::readMoreLinks(more.result().body);
  ASSERT_TRUE(links.has_value()) << links.error();
  EXPECT_EQ(links->groups.size(), 2u);

  // Starts from no hosts at all, so the two records are both domains that the campus lines added.
  const auto [hosts, record] = home::withCampusHosts({}, remote->campusHosts);
  EXPECT_EQ(record.size(), 2u);
  EXPECT_EQ(*hosts.find("campus.example.test"), "127.0.0.1");
}

}  // namespace
}  // namespace app
