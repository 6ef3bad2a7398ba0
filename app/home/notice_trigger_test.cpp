/*
 * Checks which notice is picked, how its body is classed as HTML or Markdown, and when the pop-up
 * shows it. The two plain tests call the free functions on tables of cases. The fixture tests run
 * a NoticePopup on a manual clock with hooks that answer at once from the fixture's fields, so a
 * test steers the outcome by changing a field between showings. Two counters record how far a
 * check got, and a signal spy records the dialogs. Leaving the dashboard is played by destroying
 * the page object handed to watch.
 */
#include "app/home/notice_trigger.h"

#include <QSignalSpy>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "app/common/test_application.h"
#include "app/testing/event_loop.h"

namespace app::home {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// In the "hidden or for others skipped" case A fails on show 0, B on its tag, C because its tags
// are a bare string and not a list, and D because its show is the string "1". E passes with the
// number 1 and a matching second tag, and its missing content becomes an empty string. A malformed
// record that is merely passed over is therefore no error.
TEST(NoticeTest, PicksTheFirstShownNoticeForThisApp) {
  struct Case {
    const char* name;
    Json records;
    std::optional<PickedNotice> picked;
  };
  const std::vector<Case> cases = {
      {"empty", Json::array(), std::nullopt},
      {"first of two",
       Json::parse(R"([{"title":"A","content":"a","show":true,"tags":["OpenKorvo"]},
                       {"title":"B","content":"b","show":1,"tags":["OpenKorvo"]}])"),
       PickedNotice{"A", "a"}},
      {"hidden or for others skipped",
       Json::parse(R"([{"title":"A","show":0,"tags":["OpenKorvo"]},{"title":"B","show":true,"tags":["web"]},
                       {"title":"C","show":true,"tags":"OpenKorvo"},{"title":"D","show":"1","tags":["OpenKorvo"]},
                       {"title":"E","show":1,"tags":["x","OpenKorvo"]}])"),
       PickedNotice{"E", ""}},
      {"no title", Json::parse(R"([{"content":"**hi**","show":true,"tags":["OpenKorvo"]}])"),
       PickedNotice{"Notice center", "**hi**"}},
      {"none left", Json::parse(R"([{"title":"A","show":false,"tags":["OpenKorvo"]}])"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pickNotice(c.records, "Notice center"), c.picked);
  }
  // A wrong type on the picked record or the list itself is a failure, not "no notice".
  EXPECT_THROW(pickNotice(Json::parse(R"([{"title":5,"show":true,"tags":["OpenKorvo"]}])"), "t"), std::runtime_error);
  // An object in place of the list must throw. Returning no notice would count as an answer and
  // end the pop-up for the run, where a failure leaves the next showing to try.
  EXPECT_THROW(pickNotice(Json::parse(R"({"title":"A"})"), "t"), std::runtime_error);
}

// In "1 < 2 and 3 <4 >" the first "<" is followed by a space and the second by a digit, so neither
// opens a tag although a ">" follows. The case with line breaks needs a match that runs across
// lines.
TEST(NoticeTest, HtmlOrMarkdown) {
  struct Case {
    const char* content;
    bool html;
  };
  for (const Case& c : std::vector<Case>{{"<b>bold</b>", true},
                                         {"<B>BOLD</B>", true},
                                         {"a <p\nline\n> later", true},
                                         {"1 < 2 and 3 <4 >", false},
                                         {"**bold** and [link](https://example.test)", false},
                                         {"", false},
                                         {"<p without an end", false}}) {
    EXPECT_EQ(isHtmlNotice(QString::fromUtf8(c.content)), c.html) << c.content;
  }
}

// Member order matters: popup takes the hooks and the clock when it is built, and shown attaches
// to popup, so each must be declared after what it uses. The hooks capture the fixture and read
// its fields when called, not when made.
class NoticePopupTest : public ::testing::Test {
 protected:
  NoticeHooks hooks() {
    NoticeHooks h;
    h.fetchNoticeSwitch = [this] {
      ++configFetches;
      if (configFails) return QtFuture::makeExceptionalFuture<std::int64_t>(std::make_exception_ptr(std::runtime_error("down")));
      return QtFuture::makeReadyFuture(noticeSwitch);
    };
    h.fetchNotices = [this] {
      ++noticeFetches;
      if (noticesFail) return QtFuture::makeExceptionalFuture<Json>(std::make_exception_ptr(std::runtime_error("down")));
      return QtFuture::makeReadyFuture(notices);
    };
    h.fallbackTitle = [] { return std::string("Notice center"); };
    return h;
  }
  // The page dies when this returns, so `stay` is how long the dashboard was up. A stay of 2s
  // covers both 500 ms waits, and 0ms leaves before the first one is over.
  void showDashboard(std::chrono::milliseconds stay) {
    auto page = std::make_unique<QObject>();
    popup.watch(page.get());
    app::testing::advance(clock, stay);
  }

  common::TestApplication app;
  common::ManualScheduler clock;
  std::int64_t noticeSwitch = 1;
  bool configFails = false, noticesFail = false;
  Json notices = Json::parse(R"([{"title":"Maintenance","content":"<b>tonight</b>","show":true,"tags":["OpenKorvo"]},
                                 {"title":"Second","show":true,"tags":["OpenKorvo"]}])");
  int configFetches = 0, noticeFetches = 0;
  NoticePopup popup{hooks(), clock};
  QSignalSpy shown{&popup, &NoticePopup::showNotice};
};

TEST_F(NoticePopupTest, TheFirstNoticeShowsOncePerRun) {
  auto page = std::make_unique<QObject>();
  popup.watch(page.get());
  app::testing::advance(clock, 499ms);
  EXPECT_EQ(configFetches, 0);  // 500 ms after the page is up
  app::testing::advance(clock, 1ms);
  EXPECT_EQ(configFetches, 1);
  // Both fetches happen in the same step because the switch arrives as a ready future and no pause
  // lies between the two.
  EXPECT_EQ(noticeFetches, 1);
  app::testing::advance(clock, 499ms);
  EXPECT_EQ(shown.size(), 0);  // and 500 ms after the notices arrive
  app::testing::advance(clock, 1ms);
  ASSERT_EQ(shown.size(), 1);
  EXPECT_EQ(shown[0][0].toString(), "Maintenance");
  EXPECT_EQ(shown[0][1].toString(), "<b>tonight</b>");
  EXPECT_TRUE(popup.done());
  page.reset();
  showDashboard(2s);
  EXPECT_EQ(shown.size(), 1);
  EXPECT_EQ(configFetches, 1);
}

TEST_F(NoticePopupTest, SwitchOffOrNoNoticeEndsItForTheRun) {
  noticeSwitch = 0;
  showDashboard(2s);
  EXPECT_TRUE(popup.done());
  EXPECT_EQ(noticeFetches, 0);
  // Turning the switch back on must change nothing: the first answer settled the run, so
  // configFetches stays at 1.
  noticeSwitch = 1;
  showDashboard(2s);
  EXPECT_EQ(configFetches, 1);
  EXPECT_EQ(shown.size(), 0);

  // A second pop-up has its own done flag, so the empty list can be tried although the fixture's
  // popup is already finished.
  NoticePopup empty(hooks(), clock);
  notices = Json::array();
  auto page = std::make_unique<QObject>();
  empty.watch(page.get());
  app::testing::advance(clock, 2s);
  EXPECT_TRUE(empty.done());
}

// Three showings fail at successive steps: the switch, the notices, then a picked record whose
// title is a list. None of them may set the done flag.
TEST_F(NoticePopupTest, FailuresAndALeftPageLeaveTheNextShowingToTry) {
  configFails = true;
  showDashboard(2s);
  noticesFail = true;
  configFails = false;
  showDashboard(2s);
  notices = Json::parse(R"([{"title":["wrong"],"show":true,"tags":["OpenKorvo"]}])");
  noticesFail = false;
  showDashboard(2s);
  EXPECT_FALSE(popup.done());
  EXPECT_EQ(shown.size(), 0);

  // Left within 500 ms of the showing: nothing is fetched.
  const int fetched = configFetches;
  showDashboard(0ms);
  app::testing::advance(clock, 2s);
  EXPECT_EQ(configFetches, fetched);

  // Left after the notice was found but before the dialog: no dialog, flag unset.
  notices = Json::parse(R"([{"title":"Late","show":true,"tags":["OpenKorvo"]}])");
  {
    auto page = std::make_unique<QObject>();
    popup.watch(page.get());
    app::testing::advance(clock, 700ms);
    // At 700 ms the first wait ended at 500 and the dialog is due at 1000, so exactly one timer is
    // left.
    EXPECT_EQ(clock.pending(), 1u);
  }
  EXPECT_EQ(clock.pending(), 0u);
  app::testing::advance(clock, 2s);
  EXPECT_EQ(shown.size(), 0);
  EXPECT_FALSE(popup.done());
  // A full stay now shows the notice, which proves that the abandoned showing did not use up the
  // run's one dialog.
  showDashboard(2s);
  ASSERT_EQ(shown.size(), 1);
  EXPECT_EQ(shown[0][0].toString(), "Late");
}

}  // namespace
}  // namespace app::home
