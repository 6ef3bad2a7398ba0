/*
 * Drives the ticket list controller against a scripted panel, a clock moved by hand and recorded
 * dialogs and snacks. The usual path is to script a reply, press something on the page, wait for
 * its busy flag to drop, then read the rows, the snacks and the requests the panel received. The
 * spacing between accepted presses follows the fixture's clock, so a test that acts twice has to
 * advance it in between. Waiting for replies runs on real time, which lets one test move the clock
 * by seconds while a request is still pending.
 */
#include "app/support/ticket_list_page_controller.h"

#include "app/support/support_fixture.h"

namespace app::support {
namespace {

class TicketListTest : public SupportTest {
 protected:
  // The base sets up first, because the page takes its services from what the base prepares.
  void SetUp() override {
    SupportTest::SetUp();
    page = std::make_unique<TicketListPageController>(supportServices());
  }
  // On a second load the flag is already down from the first, so the wait relies on fetchTickets
  // raising it before it returns.
  void load() {
    page->fetchTickets();
    waitFor([&] { return !page->loading(); });
  }
  // A missing id gives an empty map: its fields then read as "" or false, and a check for a
  // non-empty text fails instead of crashing.
  QVariantMap ticket(qint64 id) {
    for (const QVariant& t : page->tickets())
      if (t.toMap()["id"].toLongLong() == id) return t.toMap();
    return {};
  }
  /// Opens the form and answers it with a filled one, or cancels.
  void createWith(const QString& title, int level, const QString& content) {
    // The ASSERTs leave this helper, not the calling test. The save runs after submit returns, so
    // callers wait for its outcome themselves.
    page->createTicket();
    ASSERT_TRUE(page->form()->open());
    page->form()->setTitle(title);
    page->form()->setLevel(level);
    page->form()->setContent(content);
    ASSERT_TRUE(page->form()->submit());
  }
  std::unique_ptr<TicketListPageController> page;
};

TEST_F(TicketListTest, CardsShowLevelStatusAndTheLastMessage) {
  // The flag starts set, so a page that has not fetched yet reads as loading and not as an empty
  // list.
  EXPECT_TRUE(page->loading());
  post("/_tickets", {});
  load();
  ASSERT_FALSE(page->hasError()) << page->errorText().toStdString();
  ASSERT_EQ(page->tickets().size(), 5);
  struct Case {
    qint64 id;
    const char* levelLine;
    const char* statusText;
    QString preview;
    bool hasPreview;
  };
  // Levels run from 0 (低) to 2 (高), so level 3 of ticket 4 falls outside and reads as unknown, as
  // does its status 5. The preview is empty both when the message list is absent and when it has
  // no entries.
  const Case cases[] = {
      {1, "Priority:高", "待处理", "请更新订阅后重试", true},
      {2, "Priority:中", "已关闭", "Please refund the last order", true},
      {3, "Priority:低", "已处理", "", false},  // no list
      {4, "Priority:未知", "未知", "", false},  // an empty list, level 3, status 5
  };
  for (const Case& c : cases) {
    const QVariantMap t = ticket(c.id);
    EXPECT_EQ(t["levelLine"].toString(), QString::fromUtf8(c.levelLine)) << c.id;
    EXPECT_EQ(t["statusText"].toString(), QString::fromUtf8(c.statusText)) << c.id;
    EXPECT_EQ(t["preview"].toString(), c.preview) << c.id;
    EXPECT_EQ(t["hasPreview"].toBool(), c.hasPreview) << c.id;
    EXPECT_EQ(t["created"].toString(), "2025-12-16 15:46") << c.id;
  }
}

TEST_F(TicketListTest, EmptyAndFailedLists) {
  // An empty array is a successful answer: no rows and no error.
  script("/api/v1/user/ticket/fetch", 200, {{"data", Json::array()}});
  load();
  EXPECT_FALSE(page->hasError());
  EXPECT_TRUE(page->tickets().isEmpty());

  // A wrong type fails the whole list; the panel client's text is shown unchanged.
  script("/api/v1/user/ticket/fetch", 200, {{"data", {{{"id", "7"}}}}});
  // The same script answers this direct fetch and the page's own, so the expected text comes from
  // the client and is not spelled out here.
  const std::string why = await(panel.fetchTickets()).error();
  load();
  EXPECT_TRUE(page->hasError());
  EXPECT_EQ(page->errorText(), QString::fromStdString(why));
  // Without this, two empty texts would pass the comparison above.
  EXPECT_FALSE(why.empty());
}

TEST_F(TicketListTest, TimesOnTheList) {
  // Seconds since 1970, shown to the minute: -60 is one minute before the epoch and so falls on
  // the last day of 1969. Nine trillion seconds lies hundreds of thousands of years ahead and
  // gives the error text, while the ticket itself stays in the list.
  const std::vector<std::pair<Json, QString>> cases = {
      {0, "1970-01-01 00:00"}, {1709596800, "2024-03-05 00:00"}, {-60, "1969-12-31 23:59"},
      {Json(std::int64_t(9'000'000'000'000)), "Time error"}};
  for (const auto& [at, text] : cases) {
    script("/api/v1/user/ticket/fetch", 200, {{"data", {{{"id", 1}, {"created_at", at}}}}});
    load();
    ASSERT_EQ(page->tickets().size(), 1) << page->errorText().toStdString();
    EXPECT_EQ(ticket(1)["created"].toString(), text) << at.dump();
  }
}

TEST_F(TicketListTest, TheFormKeepsBlankFieldsOpenAndStartsAtLow) {
  load();
  page->createTicket();
  emit page->formRequested();
  TicketForm& form = *page->form();
  ASSERT_TRUE(form.open());
  EXPECT_EQ(form.level(), 0);
  // Blanks and line breaks alone count as empty, so submit sets both errors and leaves the answer
  // pending.
  form.setTitle("   ");
  form.setContent(" \n ");
  EXPECT_FALSE(form.submit());
  EXPECT_TRUE(form.open());
  EXPECT_EQ(form.titleError(), "Please input the ticket title");
  EXPECT_EQ(form.contentError(), "Please input the ticket content");
  form.setTitle(" Slow ");
  // Each submit checks both fields again: the title's error goes, but the blank content still
  // holds the form open.
  EXPECT_FALSE(form.submit());
  EXPECT_EQ(form.titleError(), "");
  form.setLevel(-1);
  EXPECT_EQ(form.level(), 0) << "a choice of nothing is Low";
  form.cancel();
  EXPECT_FALSE(form.open());
  // Gives the cancelled answer time to reach the list; otherwise the missing request would prove
  // nothing.
  testing::settle();
  EXPECT_TRUE(requestsTo("/user/ticket/save").empty());
  EXPECT_TRUE(snacks.empty());
}

TEST_F(TicketListTest, ACreateSendsTrimmedFieldsReloadsAndSaysSo) {
  load();
  createWith("  Slow at night ", 2, " every evening \n");
  // Waits for the snack as well as the flag, so the request, the message and the list are read
  // after the create has run its course.
  waitFor([&] { return !page->creating() && !snacks.empty(); });
  const auto sent = requestsTo("/user/ticket/save");
  ASSERT_EQ(sent.size(), 1u);
  // Trimming touches the ends alone; the spaces inside are kept and sent as %20.
  EXPECT_EQ(sent[0]["body"], "subject=Slow%20at%20night&level=2&message=every%20evening");
  EXPECT_EQ(snacks.back(), std::pair(QString("Ticket created successfully"), Tone::success));
  EXPECT_EQ(page->tickets().size(), 2) << "the list was fetched again";
  EXPECT_EQ(ticket(2)["levelLine"].toString(), "Priority:高");
}

TEST_F(TicketListTest, ARefusedOrFailedCreateLeavesTheList) {
  load();
  // A 200 whose data is false is a refusal, not an error: it brings neither a snack nor a reload.
  scriptTimes("/user/ticket/save", 1, 200, {{"data", false}});
  createWith("t", 0, "c");
  waitFor([&] { return !page->creating(); });
  testing::settle();
  EXPECT_TRUE(snacks.empty());
  // The one fetch is that of load().
  EXPECT_EQ(requestsTo("/user/ticket/fetch").size(), 1u) << "no reload after a refusal";

  // The first create used up the spacing. Without this step the next press would be ignored and
  // the form would not open.
  clock.advance(std::chrono::seconds(2));
  scriptTimes("/user/ticket/save", 1, 400, {{"message", "标题过长"}, {"data", nullptr}});
  createWith("t", 0, "c");
  waitFor([&] { return !page->creating(); });
  ASSERT_EQ(snacks.size(), 1u);
  EXPECT_EQ(snacks[0].second, Tone::failure);
  EXPECT_TRUE(snacks[0].first.contains(QString::fromUtf8("标题过长"))) << snacks[0].first.toStdString();
  EXPECT_EQ(requestsTo("/user/ticket/fetch").size(), 1u);
}

TEST_F(TicketListTest, ActionsWithinTwoSecondsOfAnAcceptedOneDoNothing) {
  load();
  // A cancelled dialog still counts.
  page->createTicket();
  page->form()->cancel();
  // One millisecond short of the 2000 ms spacing; the next advance of 1 ms reaches it exactly, and
  // that is enough.
  clock.advance(std::chrono::milliseconds(1999));
  page->createTicket();
  EXPECT_FALSE(page->form()->open());
  page->closeTicket(1);
  EXPECT_TRUE(dialogs.shown.empty()) << "creates and closes share the spacing";
  clock.advance(std::chrono::milliseconds(1));
  page->createTicket();
  EXPECT_TRUE(page->form()->open());
  page->form()->cancel();

  // A refused press leaves the recorded time: 2 s after the accepted one, not the refused one.
  clock.advance(std::chrono::seconds(1));
  // With the last accepted press at 2 s, this one at 3 s is refused. The next, at 4 s, is 2 s
  // after the accepted press but just 1 s after the refused one, and passes.
  page->closeTicket(1);
  EXPECT_TRUE(dialogs.shown.empty());
  clock.advance(std::chrono::seconds(1));
  page->closeTicket(1);
  EXPECT_EQ(dialogs.shown.size(), 1u);
}

// The spacing is asked before the flags: a press while a create runs is
// accepted by it (and then does nothing), so a close right after is refused.
TEST_F(TicketListTest, APressWhileACreateRunsStillCountsForTheSpacing) {
  load();
  // The delay is real time, so the save stays pending while the clock below moves on by 4 s in
  // all.
  post("/_script", {{"path", "/api/v1/user/ticket/save"}, {"delay", 0.5}, {"times", 1}, {"body", {{"data", false}}}});
  createWith("t", 0, "c");
  waitFor([&] { return page->creating(); });
  clock.advance(std::chrono::seconds(2));
  // Pressed at 2 s, so the spacing accepts it although no form opens. The close at 3 s is
  // therefore refused; measured from the first create it would have passed. At 4 s it goes
  // through.
  page->createTicket();
  EXPECT_FALSE(page->form()->open()) << "no second form while one create runs";
  clock.advance(std::chrono::seconds(1));
  page->closeTicket(1);
  EXPECT_TRUE(dialogs.shown.empty()) << "the press during the create was the last accepted action";
  clock.advance(std::chrono::seconds(1));
  page->closeTicket(1);
  EXPECT_EQ(dialogs.shown.size(), 1u);
  // Lets the delayed reply arrive before the fixture is taken down.
  waitFor([&] { return !page->creating(); });
}

TEST_F(TicketListTest, CloseAsksThenClosesAndReloads) {
  load();
  dialogs.answer = false;
  page->closeTicket(1);
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].title, "Close ticket");
  EXPECT_EQ(dialogs.shown[0].message, "Are you sure you want to close this ticket?");
  EXPECT_EQ(dialogs.shown[0].confirmText, "Confirm");
  testing::settle();
  EXPECT_FALSE(page->closing());
  EXPECT_TRUE(requestsTo("/user/ticket/close").empty());

  // Dismissed counts as not confirmed.
  clock.advance(std::chrono::seconds(2));
  // An empty answer stands for a dialog closed without a choice, unlike the explicit false above.
  dialogs.answer.reset();
  page->closeTicket(1);
  testing::settle();
  EXPECT_TRUE(requestsTo("/user/ticket/close").empty());

  clock.advance(std::chrono::seconds(2));
  dialogs.answer = true;
  // The delay keeps closing raised long enough for the first wait to see it.
  post("/_script", {{"path", "/api/v1/user/ticket/close"}, {"delay", 0.3}, {"times", 1}, {"body", {{"data", true}}}});
  page->closeTicket(1);
  waitFor([&] { return page->closing(); });
  waitFor([&] { return !page->closing(); });
  EXPECT_EQ(requestsTo("/user/ticket/close").size(), 1u);
  EXPECT_EQ(snacks.back(), std::pair(QString("Ticket closed"), Tone::success));
  // One fetch from load() and one after the confirmed close; the two unconfirmed ones added none.
  EXPECT_EQ(requestsTo("/user/ticket/fetch").size(), 2u);
}

TEST_F(TicketListTest, AReplyAfterThePageWentIsDropped) {
  // The reply is held back 0.2 s so that it arrives after the page is destroyed.
  post("/_script", {{"path", "/api/v1/user/ticket/fetch"}, {"delay", 0.2}, {"times", 1}, {"body", {{"data", Json::array()}}}});
  page->fetchTickets();
  page.reset();
  // Events are handled for 0.4 s, twice the reply's delay, so a late callback does get its chance
  // to run against the deleted page.
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 400) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(snacks.empty());
}

}  // namespace
}  // namespace app::support
