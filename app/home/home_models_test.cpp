/*
 * Checks the home logic that needs no window: column steps, card selection, the start button's
 * delayed calls and label, and the handling of links. The button tests share a fixture that moves
 * the debounce clock by hand and holds the future of the last call open until the test ends it.
 * The link tests pass lambdas as launcher or hooks, record what reaches them and compare the
 * record at the end. Real time matters only where a failed start has to come back through the
 * event loop.
 */
#include <QCoreApplication>
#include <QElapsedTimer>

#include <QUrl>

#include <gtest/gtest.h>

#include "app/common/scheduler.h"
#include "app/common/test_application.h"
#include "app/home/dashboard.h"
#include "app/home/carousel_banner.h"
#include "app/home/links.h"
#include "app/l10n/app_localizations.h"
#include "app/home/start_button.h"

namespace app::home {
namespace {

using enums::DashboardWidget;
using std::chrono::milliseconds;

TEST(DashboardTest, ColumnsForTheContentWidth) {
  // The widths sit on both sides of each step, as a limit belongs to the lower one. The values fit
  // four columns for each started 300 of width, with at least 8: 900 gives 12, while 901 starts a
  // fourth 300 and gives 16.
  const std::vector<std::pair<double, int>> cases = {{0, 8}, {300, 8}, {600, 8}, {601, 12}, {900, 12}, {901, 16}, {1500, 20}};
  for (const auto& [width, columns] : cases) EXPECT_EQ(dashboardColumns(width), columns) << width;
}

TEST(DashboardTest, ShownAndAddableCards) {
  // Holds a card twice and one that is not offered here. The VPN button must be missing from both
  // results, so a card that is not shown is not necessarily addable.
  const std::vector<DashboardWidget> stored = {DashboardWidget::tunButton, DashboardWidget::vpnButton,
                                               DashboardWidget::outboundMode, DashboardWidget::tunButton};
  EXPECT_EQ(shownWidgets(stored), (std::vector<DashboardWidget>{DashboardWidget::tunButton, DashboardWidget::outboundMode}));
  EXPECT_EQ(addableWidgets(stored),
            (std::vector<DashboardWidget>{DashboardWidget::trafficUsage, DashboardWidget::networkDetection,
                                          DashboardWidget::systemProxyButton, DashboardWidget::intranetIp,
                                          DashboardWidget::campusNetwork}));
  EXPECT_EQ(cardSpan(DashboardWidget::trafficUsage).rows, 2);
  EXPECT_EQ(cardSpan(DashboardWidget::intranetIp).rows, 1);
}

class StartButtonTest : public ::testing::Test {
 protected:
  common::TestApplication app_;
  common::ManualScheduler clock;
  // Takes a reference to the clock, so the clock has to be declared, and thereby built, first.
  common::Debouncer debouncer{clock};
  std::vector<bool> calls;
  QPromise<void> pending;
  // Stands in for starting and stopping. Every call gets a new promise, since a finished one
  // cannot be used again, and the test decides when and how it ends.
  StartButtonModel::UpdateStatus update = [this](bool wanted) {
    calls.push_back(wanted);
    pending = QPromise<void>();
    pending.start();
    return pending.future();
  };
};

TEST_F(StartButtonTest, ShownOnlyWithEngineAndProfileAndLabelOfTheRunTime) {
  StartButtonModel button(debouncer, update);
  EXPECT_FALSE(button.shown());
  button.press();
  // Longer than the 300 ms debounce, so the empty list proves the press was ignored and not merely
  // waiting.
  clock.advance(milliseconds(400));
  EXPECT_TRUE(calls.empty());  // hidden: nothing to press
  button.setSelector(true, false);
  EXPECT_FALSE(button.shown());
  button.setSelector(true, true);
  EXPECT_TRUE(button.shown());
  EXPECT_EQ(button.label(), "Open Connect");
  // Zero is a run time, unlike no value, so the button counts as running from the first moment.
  button.setRunTime(0);
  EXPECT_EQ(button.label(), "00:00:00");
  EXPECT_TRUE(button.running());  // a start made elsewhere
  button.setRunTime(3'661'000);
  EXPECT_EQ(button.label(), "01:01:01");
  // This is 100 hours, more than the label's two hour digits can show, so it stays at the highest
  // value.
  button.setRunTime(360'000'000);
  EXPECT_EQ(button.label(), "99:59:59");
  StartButtonModel running(debouncer, update, 5000);
  EXPECT_TRUE(running.running());
}

TEST_F(StartButtonTest, QuickPressesMakeOneCallAndAFailedStartShowsStopped) {
  StartButtonModel button(debouncer, update);
  button.setSelector(true, true);
  button.press();
  EXPECT_TRUE(button.running());  // at once
  clock.advance(milliseconds(100));
  button.press();
  // The first press asks for a start and the second, 100 ms later, takes it back and begins the
  // wait anew. At this point 399 ms have passed since the first press but only 299 since the
  // second, so nothing may be called yet.
  clock.advance(milliseconds(299));
  EXPECT_TRUE(calls.empty());
  clock.advance(milliseconds(1));
  EXPECT_EQ(calls, std::vector<bool>{false});  // one call, 300 ms after the second press, with the final flag
  pending.finish();

  button.press();
  clock.advance(milliseconds(300));
  EXPECT_EQ(calls, (std::vector<bool>{false, true}));
  EXPECT_TRUE(button.running());
  // The exception is stored first; finish then ends the future that carries it.
  pending.setException(std::make_exception_ptr(std::runtime_error("start failed")));
  pending.finish();
  // The button learns of the failure while events are processed; the 3 s bound keeps a missing
  // update from hanging the test.
  QElapsedTimer t;
  t.start();
  while (button.running() && t.elapsed() < 3000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_FALSE(button.running());  // back to the real state: no run time
  EXPECT_EQ(button.label(), "Open Connect");
}

TEST_F(StartButtonTest, FollowsTheAppState) {
  common::StateGraph graph;
  // Backs the notifiers, whose lambdas capture it by reference, so it must be declared before them
  // and outlive them.
  struct Stored {
    bool init = false, profile = false;
    std::optional<std::int64_t> runTime;
  } stored;
  common::Notifier<bool> init(graph, [&] { return stored.init; }, [&](const bool& v) { stored.init = v; });
  common::Notifier<bool> profile(graph, [&] { return stored.profile; }, [&](const bool& v) { stored.profile = v; });
  // Depends on both flags, so setting init alone leaves the button hidden and setting profile as
  // well shows it.
  common::Computed<models::StartButtonSelectorState> selector(
      graph, {&init, &profile}, [&] { return models::StartButtonSelectorState{init.value(), profile.value()}; });
  common::Notifier<std::optional<std::int64_t>> runTime(
      graph, [&] { return stored.runTime; }, [&](const std::optional<std::int64_t>& v) { stored.runTime = v; });
  // Declared after the sources it follows, so it is destroyed before them.
  StartButtonModel button(debouncer, update);
  button.follow(selector, [&] { return selector.value(); }, runTime, [&] { return runTime.value(); });
  EXPECT_FALSE(button.shown());
  init.setValue(true);
  profile.setValue(true);
  EXPECT_TRUE(button.shown());
  runTime.setValue(1000);  // a start from the tray
  EXPECT_TRUE(button.running());
  EXPECT_EQ(button.label(), "00:00:01");
  runTime.setValue(std::nullopt);
  EXPECT_FALSE(button.running());
  EXPECT_EQ(button.label(), "Open Connect");
}

}  // namespace
}  // namespace app::home

namespace app::home {
namespace {

TEST(LinksTest, OnlyWebAndMailLinksOpen) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"https://panel.example.test/plan?id=3", true}, {"HTTP://a.test", true},
      {"mailto:help@example.test", true},            {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},                {"smb://host/share", false},
      {"https://", false},                           {"mailto:", false},
      {"/relative/path", false},                     {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(isOpenableLink(url), ok) << url;
  EXPECT_FALSE(openExternalLink("file:///etc/passwd"));
}

// The notice dialog's link taps: a link it does not hand over, a malformed
// address and a launch that fails are told apart; only the launcher sees a link.
TEST(LinksTest, AnAttemptTellsCannotOpenFromAFailure) {
  using O = LinkAttempt::Outcome;
  std::vector<QString> launched;
  auto launcher = [&launched](bool result) {
    // Records the address before returning the preset result, so a refused launch is listed too.
    return [&launched, result](const QUrl& u) {
      launched.push_back(u.toString());
      return result;
    };
  };
  EXPECT_EQ(tryOpenExternalLink("https://panel.example.test/a", launcher(true)).outcome, O::opened);
  EXPECT_EQ(tryOpenExternalLink("smb://host/share", launcher(true)).outcome, O::cannotOpen);
  // The launcher would report success here, so the failure must come from the address itself,
  // which has a space in the host and a broken percent escape.
  const LinkAttempt bad = tryOpenExternalLink("http://exa mple.test/%zz", launcher(true));
  EXPECT_EQ(bad.outcome, O::failed);
  EXPECT_FALSE(bad.error.empty());
  const LinkAttempt refused = tryOpenExternalLink("https://panel.example.test/b", launcher(false));
  EXPECT_EQ(refused.outcome, O::failed);
  EXPECT_EQ(refused.error, "the system's handler did not open https://panel.example.test/b");
  EXPECT_EQ(launched, (std::vector<QString>{"https://panel.example.test/a", "https://panel.example.test/b"}));
}

}  // namespace
}  // namespace app::home

namespace app::home {
namespace {

// The banner's snack bar on the error colour: the bare text when the link
// cannot be opened, with the reason when asking or opening failed.
TEST(LinksTest, TheBannerTellsWhyALaunchFailed) {
  // The messages compared below are the English ones, so the language is set here and not left to
  // an earlier test.
  l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
  std::vector<std::string> errors;
  CarouselHooks hooks;
  hooks.open = [](const std::string& link) {
    using O = LinkAttempt::Outcome;
    // A default attempt counts as opened, so the banner shows no error for it.
    if (link.starts_with("https:")) return LinkAttempt{};
    if (link.starts_with("http:")) return LinkAttempt{O::failed, "no browser"};
    return LinkAttempt{O::cannotOpen, {}};
  };
  hooks.showError = [&errors](const std::string& text) { errors.push_back(text); };
  CarouselModel banner(hooks);
  // Four links leave two messages: the https one opens and the empty one is ignored, while smb
  // gives the bare text and http adds its reason after a colon.
  for (const char* link : {"https://a.test", "smb://b.test", "http://c.test", ""}) banner.openLink(link);
  EXPECT_EQ(errors, (std::vector<std::string>{"Unable to open link", "Unable to open link: no browser"}));
}

}  // namespace
}  // namespace app::home
