// The logs view's state over the app's log list: the filters, the throttled
// refresh on a virtual clock, auto-scroll and the export's outcome.
#include "app/views/logs/logs_controller.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/common/test_application.h"
#include "app/l10n/app_localizations.h"
#include "app/providers/providers.h"
#include "app/testing/event_loop.h"

namespace app::views::logs {
namespace {

using enums::LogLevel;
using models::Log;

// Members are built from top to bottom and destroyed in reverse, so the providers go before the
// global state they were made from, and the clock outlives both. A controller held by a test body
// is gone before the fixture itself is taken down.
class LogsControllerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt}); }
  LogsControllerTest() {
    // The providers are held by pointer so that they can be made here in the body, after appState
    // is set. A direct member would be constructed before this line ran.
    global.appState = models::AppState::initial(models::Brightness::light, 14);
    providers = std::make_unique<providers::AppProviders>(global);
  }
  providers::Logs& logs() { return providers->app.logs; }
  std::unique_ptr<LogsController> make(LogsHooks hooks = {}) {
    // The controller runs on the fixture's manual clock, so time passes for it when a test calls
    // wait().
    return std::make_unique<LogsController>(logs(), clock, std::move(hooks));
  }
  static std::vector<std::string> payloads(const LogsController& c) {
    std::vector<std::string> out;
    // The payloads keep the order of the state's list, oldest first, which is the reverse of the
    // rows in lines().
    for (const Log& l : c.state().list()) out.push_back(l.payload);
    return out;
  }
  void wait(std::chrono::milliseconds d) { testing::advance(clock, d); }

  common::TestApplication qt;
  common::ManualScheduler clock;
  state::GlobalState global{state::Services{}};
  std::unique_ptr<providers::AppProviders> providers;
};

TEST_F(LogsControllerTest, FiltersByKeywordsAndQuery) {
  // The lines are added before the controller exists and the clock stands still in this test, so
  // the expected lists rely on the controller taking what is already in the list.
  for (const Log& l : {Log{LogLevel::info, "dns lookup of a.test", "t"}, Log{LogLevel::warning, "Dns slow", "t"},
                       Log{LogLevel::error, "dial failed", "t"}, Log{LogLevel::warning, "retry", "t"},
                       Log{LogLevel::debug, "nothing here", "t"}}) {
    logs().addLog(l);
  }
  auto c = make();
  struct Case {
    std::vector<QString> keywords;
    QString query;
    std::vector<std::string> shown;
  };
  // A line must match every keyword: no line has both the error and the info level, so that pair
  // shows nothing, while a repeated keyword changes nothing. The query ignores case and also looks
  // at the level: "warn" finds "retry" through its warning level alone. With "warning" and "dns"
  // together, the info lookup fails the keyword and "retry" fails the query, leaving "Dns slow".
  const std::vector<Case> cases{
      {{}, "", {"dns lookup of a.test", "Dns slow", "dial failed", "retry", "nothing here"}},
      {{"error", "info"}, "", {}},
      {{}, "DNS", {"dns lookup of a.test", "Dns slow"}},
      {{}, "warn", {"Dns slow", "retry"}},  // the level name matches
      {{"warning"}, "dns", {"Dns slow"}},
      {{"error", "error"}, "", {"dial failed"}},
  };
  for (const Case& k : cases) {
    // Both filters are set for each case, so nothing carries over from the case before. They take
    // effect without a step of the clock.
    c->onKeywordsUpdate(QStringList(k.keywords.begin(), k.keywords.end()));
    c->onSearch(k.query);
    EXPECT_EQ(payloads(*c), k.shown) << k.query.toStdString();
    EXPECT_EQ(c->empty(), k.shown.empty());
    EXPECT_EQ(c->lines()->count(), static_cast<int>(k.shown.size()));
  }
  // The newest shown line is the first row.
  c->onKeywordsUpdate({});
  c->onSearch("");
  // Five lines are shown, so row 0 is the fifth one added, row 2 is "dial failed" and row 4 is the
  // first, the info line.
  EXPECT_EQ(c->lines()->data(c->lines()->index(0), LogLines::payloadRole).toString(), "nothing here");
  EXPECT_EQ(c->line(0)["level"].toString(), "debug");
  EXPECT_EQ(c->line(2)["color"].toString(), "#ffff5252");  // the red accent
  EXPECT_EQ(c->line(0)["color"].toString(), "#ffbdbdbd");
  EXPECT_EQ(c->line(4)["color"].toString(), "");  // info keeps the text's own colour
}

TEST_F(LogsControllerTest, EmptyListShowsTheEmptyText) {
  auto c = make();
  EXPECT_TRUE(c->empty());
  EXPECT_EQ(c->emptyText(), "No Logs at the moment");
}

TEST_F(LogsControllerTest, ABurstWithinTheWindowGivesOneRefreshWithTheNewestList) {
  auto c = make();
  // Later counts are compared with this one, so the test does not depend on how many refreshes
  // making the controller adds.
  const int first = c->refreshes();
  QSignalSpy follow(c.get(), &LogsController::scrollToNewest);
  for (int i = 0; i < 50; ++i) logs().addLog(Log{LogLevel::info, "line " + std::to_string(i), "t"});
  // The 50 lines arrive at one moment of the clock. At 299 ms the view is still empty, and the
  // next millisecond completes the 300 ms window.
  wait(std::chrono::milliseconds(299));
  EXPECT_EQ(c->refreshes(), first);
  EXPECT_TRUE(c->empty());
  wait(std::chrono::milliseconds(1));
  EXPECT_EQ(c->refreshes(), first + 1);
  EXPECT_EQ(c->lines()->count(), 50);
  EXPECT_EQ(c->line(0)["payload"].toString(), "line 49");
  // Auto-scroll is on: the view follows the new lines, animated.
  ASSERT_EQ(follow.count(), 1);
  EXPECT_TRUE(follow.at(0).at(0).toBool());
  // A change that leaves the items equal refreshes nothing.
  providers->app.logs.setValue(std::make_shared<common::FixedList<Log>>(logs().value()->copyWith()));
  // This spans two whole windows, so a refresh that was merely delayed would still show up in the
  // count.
  wait(std::chrono::milliseconds(600));
  EXPECT_EQ(c->refreshes(), first + 1);
}

TEST_F(LogsControllerTest, AHandScrollStopsFollowingAndTheToggleJumpsBack) {
  auto c = make();
  QSignalSpy follow(c.get(), &LogsController::scrollToNewest);
  // Following is switched off before the line arrives: the refresh still brings the row in, but
  // without a scroll signal.
  c->userScrolled();
  EXPECT_FALSE(c->autoScrollToEnd());
  logs().addLog(Log{LogLevel::info, "new", "t"});
  wait(std::chrono::milliseconds(300));
  EXPECT_EQ(c->lines()->count(), 1);
  EXPECT_EQ(follow.count(), 0);
  // Switching it back on emits the signal by itself, with no new line and no clock step. Its
  // argument is false here, where a refresh passes true.
  c->toggleAutoScroll();
  EXPECT_TRUE(c->autoScrollToEnd());
  ASSERT_EQ(follow.count(), 1);
  EXPECT_FALSE(follow.at(0).at(0).toBool());  // at once
}

TEST_F(LogsControllerTest, ARefreshAfterTheViewEndedDoesNothing) {
  auto c = make();
  logs().addLog(Log{LogLevel::info, "late", "t"});
  // The controller is destroyed while its refresh is still due. The list and the clock live on in
  // the fixture, so a callback that still used the controller would touch freed memory during the
  // wait.
  c.reset();
  wait(std::chrono::milliseconds(400));  // the window's end finds the view gone
  SUCCEED();
}

TEST_F(LogsControllerTest, ExportShowsSuccessOnlyWhenWritten) {
  int successes = 0;
  bool written = true;
  LogsHooks hooks;
  // The flag is captured by reference, so changing it later also changes what the hooks already
  // handed to the controller return.
  hooks.exportLogs = [&written] { return QtFuture::makeReadyFuture(written); };
  hooks.exportSucceeded = [&successes] { ++successes; };
  auto c = make(hooks);
  c->handleExport();
  testing::settle();
  EXPECT_EQ(successes, 1);
  written = false;  // cancelled or failed
  c->handleExport();
  testing::settle();
  // The count is still the one from the first export, so the second added nothing.
  EXPECT_EQ(successes, 1);
}

}  // namespace
}  // namespace app::views::logs
