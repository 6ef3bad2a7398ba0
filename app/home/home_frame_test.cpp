#include "app/home/home_frame.h"

#include <QCoreApplication>
#include <QPromise>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/common/test_application.h"
#include "app/home/navigation_fixture.h"

namespace app::home {
namespace {

using enums::PageLabel;
using enums::ViewMode;

struct Fake {
  std::vector<PageLabel> toPage;
  std::vector<bool> showLabel;
  int backOrExit = 0;
  std::vector<double> sideWidth;
  FrameHooks hooks() {
    FrameHooks h;
    h.toPage = [this](PageLabel l) { toPage.push_back(l); };
    h.setShowLabel = [this](bool on) { showLabel.push_back(on); };
    h.backOrExit = [this] {
      ++backOrExit;
      return QtFuture::makeReadyFuture();
    };
    h.setSideWidth = [this](double w) { sideWidth.push_back(w); };
    return h;
  }
};

models::NavigationState state(double width, PageLabel label, bool openLogs = false, bool hasMore = false) {
  return testing::navigationFor(width, label, openLogs, hasMore);
}

QStringList labels(const HomeFrame& frame) {
  QStringList out;
  for (const QVariant& v : frame.items()) out << v.toMap().value("label").toString() + "/" + v.toMap().value("textKey").toString();
  return out;
}

TEST(HomeFrameTest, TheRailAndTheBarListTheItemsOfTheirLayout) {
  struct Case {
    double width;
    bool openLogs, hasMore;
    bool mobile;
    QStringList items;
  };
  const QString home = "dashboard/dashboard", plans = "plans/plans", me = "profile/profileDesc";
  const std::vector<Case> cases = {
      {1000, false, false, false, {home, plans, me}},
      {1000, true, false, false, {home, "logs/logs", plans, me}},
      {1000, true, true, false, {home, "logs/logs", plans, "more/more", me}},
      {601, false, true, false, {home, plans, "more/more", me}},
      {600, true, false, true, {home, plans, me}},  // logs never in the bar
      {500, true, true, true, {home, plans, "more/more", me}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    HomeFrame frame({});
    frame.setNavigation(state(c.width, PageLabel::dashboard, c.openLogs, c.hasMore), true, true);
    EXPECT_EQ(frame.mobile(), c.mobile);
    EXPECT_EQ(labels(frame), c.items);
  }
  // Only the dashboard has its screen yet; the dashboard alone is rebuilt each time it shows.
  HomeFrame frame({});
  frame.setNavigation(state(1000, PageLabel::dashboard), true, true);
  const QVariantMap first = frame.items().front().toMap(), last = frame.items().back().toMap();
  EXPECT_TRUE(first.value("built").toBool());
  EXPECT_FALSE(first.value("keep").toBool());
  EXPECT_FALSE(last.value("built").toBool());
  EXPECT_TRUE(last.value("keep").toBool());
}

TEST(HomeFrameTest, ThePageViewFollowsTheLabelAndAnimatesOnlyOnTheBar) {
  common::TestApplication app;
  Fake fake;
  HomeFrame frame(fake.hooks());
  QSignalSpy moved(&frame, &HomeFrame::pageMoved);
  frame.setNavigation(state(1000, PageLabel::profile), true, true);
  EXPECT_EQ(frame.pageIndex(), 2);
  ASSERT_EQ(moved.size(), 1);
  EXPECT_FALSE(moved[0][1].toBool());

  // A tap only asks the app; the label coming back moves the view.
  frame.select("plans");
  frame.select("nowhere");
  EXPECT_EQ(fake.toPage, std::vector{PageLabel::plans});
  EXPECT_EQ(frame.pageIndex(), 2);
  frame.setNavigation(state(1000, PageLabel::plans), true, true);
  EXPECT_EQ(frame.pageIndex(), 1);
  EXPECT_FALSE(moved.back()[1].toBool());  // the rail never animates

  frame.setNavigation(state(500, PageLabel::plans), true, true);
  frame.setNavigation(state(500, PageLabel::dashboard), true, true);
  EXPECT_EQ(frame.pageIndex(), 0);
  EXPECT_TRUE(moved.back()[1].toBool());
  frame.setNavigation(state(500, PageLabel::profile), true, false);  // setting off
  EXPECT_FALSE(moved.back()[1].toBool());

  // A label none of the items carries moves nothing and marks the first destination.
  const int before = moved.size();
  frame.setNavigation(state(500, PageLabel::logs, true), true, true);
  EXPECT_EQ(moved.size(), before);
  EXPECT_EQ(frame.pageIndex(), 2);
  EXPECT_EQ(frame.currentIndex(), 0);
}

TEST(HomeFrameTest, ANewNumberOfItemsLandsOnTheLabelsPageAtOnce) {
  common::TestApplication app;
  HomeFrame frame({});
  QSignalSpy moved(&frame, &HomeFrame::pageMoved);
  frame.setNavigation(state(1000, PageLabel::plans, true), true, true);  // home, logs, plans, profile
  EXPECT_EQ(frame.pageIndex(), 2);
  frame.setNavigation(state(500, PageLabel::plans, true), true, true);  // home, plans, profile
  EXPECT_EQ(frame.pageIndex(), 1);
  EXPECT_FALSE(moved.back()[1].toBool());

  // On the logs page, narrowing drops it: the view stays where it was, within the list.
  frame.setNavigation(state(1000, PageLabel::logs, true), true, true);
  EXPECT_EQ(frame.pageIndex(), 1);
  frame.setNavigation(state(1000, PageLabel::profile, true), true, true);
  EXPECT_EQ(frame.pageIndex(), 3);
  models::NavigationState narrow = state(500, PageLabel::logs, true);
  frame.setNavigation(narrow, true, true);
  EXPECT_EQ(frame.pageIndex(), 2);
}

TEST(HomeFrameTest, BackClosesTheScreenOfThePageFirstThenHandsOver) {
  common::TestApplication app;
  Fake fake;
  HomeFrame frame(fake.hooks());
  frame.setNavigation(state(1000, PageLabel::dashboard), true, true);
  common::PageNavigator* home = frame.navigatorFor("dashboard");
  common::PageNavigator* plans = frame.navigatorFor("plans");
  ASSERT_TRUE(home && plans);
  EXPECT_NE(home, plans);
  EXPECT_EQ(home, frame.navigatorFor("dashboard"));
  home->push(QUrl("qrc:/notices"));
  plans->push(QUrl("qrc:/plan"));

  EXPECT_TRUE(frame.back());  // the dashboard's screen, not the plans page's
  EXPECT_EQ(home->depth(), 0);
  EXPECT_EQ(plans->depth(), 1);
  EXPECT_EQ(fake.backOrExit, 0);
  EXPECT_FALSE(frame.back());
  EXPECT_EQ(fake.backOrExit, 1);

  // On the bar, screens cover the whole frame and close from there.
  frame.setNavigation(state(500, PageLabel::dashboard), true, true);
  EXPECT_EQ(frame.navigatorFor("plans"), frame.cover());
  frame.cover()->push(QUrl("qrc:/notices"));
  EXPECT_TRUE(frame.back());
  EXPECT_FALSE(frame.back());
  EXPECT_EQ(fake.backOrExit, 2);

  // Back requests to the app's navigator reach the frame, which is never popped.
  common::AppNavigator root({{"/home", QUrl("qrc:/home")}, {"/login", QUrl("qrc:/login")}}, "/home");
  frame.attachNavigator(&root);
  frame.attachNavigator(&root);  // a second page of the frame: still one answer per request
  frame.cover()->push(QUrl("qrc:/notices"));
  EXPECT_FALSE(root.maybePop());
  EXPECT_EQ(frame.cover()->depth(), 0);
  EXPECT_EQ(fake.backOrExit, 2);
  EXPECT_FALSE(root.maybePop());
  EXPECT_EQ(fake.backOrExit, 3);
  EXPECT_EQ(root.stack(), QStringList{"/home"});
  // A page that refuses the request (an edit mode it leaves first) keeps the app open.
  QObject editing;
  root.addPopGuard(&editing, [] { return false; });
  EXPECT_FALSE(root.maybePop());
  EXPECT_EQ(fake.backOrExit, 3);
}

TEST(HomeFrameTest, MenuButtonSideWidthAndLoading) {
  common::TestApplication app;
  Fake fake;
  HomeFrame frame(fake.hooks());
  frame.setNavigation(state(1000, PageLabel::dashboard), true, true);
  frame.toggleShowLabel();
  EXPECT_EQ(fake.showLabel, std::vector{false});
  frame.setNavigation(state(1000, PageLabel::dashboard), false, true);
  EXPECT_FALSE(frame.showLabel());
  frame.toggleShowLabel();
  EXPECT_EQ(fake.showLabel, (std::vector{false, true}));

  frame.reportContentWidth(1000, 912);
  frame.setNavigation(state(500, PageLabel::dashboard), false, true);
  frame.reportContentWidth(500, 500);
  EXPECT_EQ(fake.sideWidth, (std::vector<double>{88, 0}));

  QSignalSpy loading(&frame, &HomeFrame::loadingChanged);
  frame.setLoading(true);
  frame.dismissLoading();
  EXPECT_FALSE(frame.loading());
  EXPECT_EQ(loading.size(), 2);
}

// The engine-status button asks before it restarts, and restarts only on an
// explicit confirm; while connecting it does nothing at all.
TEST(HomeFrameTest, EngineStatusPressAsksAndRestartsOnConfirmOnly) {
  using enums::CoreStatus;
  struct Case {
    CoreStatus status;
    std::optional<bool> answer;
    std::vector<std::string> asked;
    int restarts;
  };
  const std::vector<Case> cases = {
      {CoreStatus::connecting, true, {}, 0},
      {CoreStatus::connected, true, {"forceRestartCoreTip"}, 1},
      {CoreStatus::connected, false, {"forceRestartCoreTip"}, 0},
      {CoreStatus::disconnected, true, {"restartCoreTip"}, 1},
      {CoreStatus::disconnected, std::nullopt, {"restartCoreTip"}, 0},  // dismissed
  };
  common::TestApplication app;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(enums::wireName(c.status)));
    std::vector<std::string> asked;
    int restarts = 0;
    QPromise<std::optional<bool>> answer;
    FrameHooks hooks;
    hooks.confirm = [&](const std::string& key) {
      asked.push_back(key);
      return answer.future();
    };
    hooks.restartCore = [&] {
      ++restarts;
      return QtFuture::makeReadyFuture();
    };
    HomeFrame frame(std::move(hooks));
    QSignalSpy statusChanged(&frame, &HomeFrame::coreStatusChanged);
    frame.setCoreStatus(c.status);
    EXPECT_EQ(frame.coreStatus().toStdString(), enums::wireName(c.status));
    frame.handleConnection();
    EXPECT_EQ(restarts, 0);  // not before the answer
    answer.start();
    answer.addResult(c.answer);
    answer.finish();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(restarts, c.restarts);
  }
}

// The add sheet offers the offered cards that are not stored, in declaration
// order; the add button goes when there are none and returns after a removal.
TEST(HomeFrameTest, AddableCardsFollowTheStoredCards) {
  common::TestApplication app;
  HomeFrame frame(FrameHooks{});
  QSignalSpy changed(&frame, &HomeFrame::dashboardCardsChanged);
  frame.setDashboardCards({"outboundMode", "trafficUsage", "tunButton"});
  EXPECT_EQ(frame.addableCards(),
            (QStringList{"networkDetection", "systemProxyButton", "intranetIp", "campusNetwork"}));
  EXPECT_TRUE(frame.canAddCards());

  const QStringList all = {"campusNetwork", "intranetIp", "systemProxyButton", "tunButton",
                           "networkDetection", "trafficUsage", "outboundMode"};
  frame.setDashboardCards(all);  // every desktop card; the mobile VPN switch is never offered
  EXPECT_TRUE(frame.addableCards().isEmpty());
  EXPECT_FALSE(frame.canAddCards());

  frame.setDashboardCards(QStringList(all).mid(1));
  EXPECT_EQ(frame.addableCards(), QStringList{"campusNetwork"});
  EXPECT_TRUE(frame.canAddCards());
  EXPECT_FALSE(changed.isEmpty());
}

}  // namespace
}  // namespace app::home
