/*
 * Drives the app-wide route stack and the per-page screen stack by direct calls and checks return
 * values, stack contents and emitted signals. The page URLs are only compared, so nothing has to
 * exist behind them. Signal spies are attached before the first call, so their counts cover the
 * refused calls too. The back-request tests build on one order: guards decide first, then a page
 * above the first is popped, and only when there is none does the back handler run.
 */
#include "app/common/navigator.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/common/test_application.h"

namespace app::common {
namespace {

// Gives each route a URL of its own by appending the route to a fixed prefix, so "/register"
// becomes "qrc:/page/register" and a mix-up between routes would show.
std::map<QString, QUrl> pages() {
  std::map<QString, QUrl> m;
  for (const QString& r : AppNavigator::routeNames()) m[r] = QUrl("qrc:/page" + r);
  return m;
}

TEST(NavigatorTest, TheSixRoutesStartAtTheSignInPage) {
  EXPECT_EQ(AppNavigator::routeNames(),
            (QStringList{"/", "/login", "/register", "/reset_password", "/change_password", "/home"}));
  AppNavigator nav(pages());
  EXPECT_EQ(nav.stack(), QStringList{"/"});
  EXPECT_FALSE(nav.canPop());
}

TEST(NavigatorTest, PushReplaceAndPopKeepTheStack) {
  TestApplication app;
  AppNavigator nav(pages());
  QSignalSpy pushed(&nav, &AppNavigator::pushRequested);
  QSignalSpy replaced(&nav, &AppNavigator::replaceAllRequested);
  QSignalSpy popped(&nav, &AppNavigator::popRequested);
  EXPECT_FALSE(nav.pushNamed("/nowhere"));
  EXPECT_TRUE(nav.pushNamed("/register"));
  // One signal after two calls shows that the unknown route was refused silently. The assertion
  // has to stop the test here, because the next line indexes into the spy.
  ASSERT_EQ(pushed.size(), 1);
  EXPECT_EQ(pushed[0][1].toUrl(), QUrl("qrc:/page/register"));
  EXPECT_TRUE(nav.canPop());
  nav.pop();
  EXPECT_EQ(popped.size(), 1);
  nav.pop();  // the first page stays
  EXPECT_EQ(popped.size(), 1);
  // Puts a second entry on the stack, so that the replacement has to drop both "/" and
  // "/reset_password" to leave "/home" alone.
  nav.pushNamed("/reset_password");
  EXPECT_TRUE(nav.replaceAll("/home"));
  EXPECT_EQ(nav.stack(), QStringList{"/home"});
  EXPECT_EQ(replaced.size(), 1);
}

TEST(NavigatorTest, PushTransitionsSlideOnTheMobileWidthAndFadeAbove) {
  // A width of 600 still slides and 600.5 already fades: the limit is inclusive and the fraction
  // counts.
  EXPECT_EQ(transitionForWidth(600), (PageTransition{PageTransition::Kind::slide, 500}));
  EXPECT_EQ(transitionForWidth(320), (PageTransition{PageTransition::Kind::slide, 500}));
  EXPECT_EQ(transitionForWidth(600.5), (PageTransition{PageTransition::Kind::fade, 200}));
  EXPECT_EQ(transitionForWidth(1000), (PageTransition{PageTransition::Kind::fade, 200}));
  AppNavigator nav(pages());
  nav.setViewWidth(1000);
  EXPECT_FALSE(nav.slideTransition());
  EXPECT_EQ(nav.transitionDuration(), 200);
  nav.setViewWidth(500);
  EXPECT_TRUE(nav.slideTransition());
  EXPECT_EQ(nav.transitionDuration(), 500);
}

TEST(NavigatorTest, BackRequestsAskTheTopPagesGuards) {
  AppNavigator nav(pages());
  nav.pushNamed("/register");
  QObject page;
  int asked = 0;
  // Captured by reference, so the test can change the guard's answer without registering it again.
  bool allow = false;
  // Registered after the push, which ties the guard to "/register"; popping that page takes the
  // guard away.
  nav.addPopGuard(&page, [&] {
    ++asked;
    return allow;
  });
  EXPECT_FALSE(nav.maybePop());
  EXPECT_EQ(nav.stack().size(), 2);
  allow = true;
  EXPECT_TRUE(nav.maybePop());
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(nav.stack(), QStringList{"/"});
  // The popped page's guard is gone with it; the first page has nothing to pop.
  EXPECT_FALSE(nav.maybePop());
  EXPECT_EQ(asked, 2);
}

TEST(NavigatorTest, GuardsOfTheFirstPageAreAskedAndDeadOwnersAreDropped) {
  AppNavigator nav(pages());
  int asked = 0;
  {
    // This owner dies at the end of the block, before any back request. Its guard would raise the
    // count to 2 if it were still called.
    QObject gone;
    // The comma expression counts the call and then refuses.
    nav.addPopGuard(&gone, [&] { return ++asked, false; });
  }
  QObject page;
  nav.addPopGuard(&page, [&] { return ++asked, false; });
  EXPECT_FALSE(nav.maybePop());
  EXPECT_EQ(asked, 1);
  nav.removePopGuards(&page);
  nav.pushNamed("/login");
  EXPECT_TRUE(nav.maybePop());
  EXPECT_EQ(asked, 1);
}

TEST(NavigatorTest, TheBackHandlerAnswersWhatNoGuardRefusedOnTheFirstPage) {
  AppNavigator nav(pages(), "/home");
  int handled = 0;
  QObject frame;
  nav.setBackHandler(&frame, [&] { ++handled; });
  // The result is false although the handler ran: true means that a page was popped, not that the
  // request was answered.
  EXPECT_FALSE(nav.maybePop());
  EXPECT_EQ(handled, 1);
  bool allow = false;
  QObject page;
  nav.addPopGuard(&page, [&] { return allow; });
  EXPECT_FALSE(nav.maybePop());  // the page keeps the request
  EXPECT_EQ(handled, 1);
  // The guard belongs to the first page and is asked again once "/login" is popped. Left refusing,
  // it would keep the last request from the handler and the count would stay at 1.
  allow = true;
  nav.pushNamed("/login");
  EXPECT_TRUE(nav.maybePop());  // a page to pop: popped, not handled
  EXPECT_EQ(handled, 1);
  EXPECT_FALSE(nav.maybePop());
  EXPECT_EQ(handled, 2);
  nav.replaceAll("/");  // a new stack drops it
  EXPECT_FALSE(nav.maybePop());
  EXPECT_EQ(handled, 2);
}

TEST(NavigatorTest, APageNavigatorPopsOnlyTheScreensAboveItsPage) {
  TestApplication app;
  PageNavigator nav;
  QSignalSpy pushed(&nav, &PageNavigator::pushRequested);
  QSignalSpy popped(&nav, &PageNavigator::popRequested);
  EXPECT_FALSE(nav.pop());
  nav.push(QUrl());  // nothing to show
  EXPECT_FALSE(nav.canPop());
  nav.push(QUrl("qrc:/a"), {{"title", "A"}});
  nav.push(QUrl("qrc:/b"));
  // Two signals for three pushes: the empty URL neither emitted one nor added a screen.
  ASSERT_EQ(pushed.size(), 2);
  EXPECT_EQ(pushed[0][1].toMap().value("title"), "A");
  EXPECT_EQ(nav.depth(), 2);
  EXPECT_TRUE(nav.pop());
  EXPECT_TRUE(nav.pop());
  EXPECT_FALSE(nav.pop());
  // Four pops were tried; the two on an empty stack returned false and emitted nothing.
  EXPECT_EQ(popped.size(), 2);
}

}  // namespace
}  // namespace app::common
