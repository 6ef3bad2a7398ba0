/*
 * Tests the controller of a single ticket's page against a test panel: loading with its retries,
 * replies, closes and the spacing between them. A test usually scripts the panel's answer for a
 * path, acts on the page, runs the event loop until the flags settle, and then compares the page's
 * state, the requests that arrived and the notices shown. Spacing and retry pauses follow a
 * virtual clock, so they pass when a test advances it and can be checked to the millisecond.
 */
#include "app/support/ticket_detail_page_controller.h"

#include <set>

#include "app/support/support_fixture.h"

namespace app::support {
namespace {

// closedWith stays empty until closeRequested arrives, so a test can tell a page that stayed from
// one that closed with false.
class TicketDetailTest : public SupportTest {
 protected:
  void SetUp() override {
    SupportTest::SetUp();
    post("/_tickets", {});
    page = std::make_unique<TicketDetailPageController>(supportServices());
    QObject::connect(page.get(), &TicketDetailPageController::closeRequested, [this](bool r) { closedWith = r; });
  }
  // fetchTicketDetail() sets loading before it returns, so the wait cannot end on the state of an
  // earlier load. It suits loads that succeed at the first try: after a failure the retry waits
  // for the virtual clock, which is not moved here; driveLoad() does that.
  void open(qint64 id) {
    page->setTicketId(id);
    page->fetchTicketDetail();
    waitFor([&] { return !page->loading(); });
  }
  /// Runs the event loop until the page is done loading, moving the virtual
  /// clock only to the page's own retry waits (the client's time-outs are longer).
  void driveLoad() {
    while (page->loading()) {
      waitFor([&] {
        return !page->loading() || (clock.nextDue() && *clock.nextDue() - clock.now() <= std::chrono::seconds(1));
      });
      // The load may have ended during the wait with nothing left on the clock, so loading is
      // checked again before nextDue() is read. The clock moves exactly to the due time, which
      // keeps the total exact.
      if (page->loading()) clock.advance(*clock.nextDue() - clock.now());
    }
  }
  std::unique_ptr<TicketDetailPageController> page;
  std::optional<bool> closedWith;
};

TEST_F(TicketDetailTest, TheConversationInOrderWithTimes) {
  open(1);
  ASSERT_TRUE(page->loaded()) << page->errorText().toStdString();
  EXPECT_EQ(page->subject(), QString::fromUtf8("无法连接"));
  EXPECT_EQ(page->levelLine(), QString::fromUtf8("Priority:高"));
  EXPECT_EQ(page->statusText(), QString::fromUtf8("待处理"));
  EXPECT_TRUE(page->open());
  EXPECT_EQ(page->messages(),
            (QVariantList{QVariantMap{{"text", QString::fromUtf8("连不上，所有节点都超时")}, {"time", "2025-12-16 15:46"}, {"isMe", true}},
                          QVariantMap{{"text", QString::fromUtf8("请更新订阅后重试")}, {"time", "2025-12-16 16:46"}, {"isMe", false}}}));

  // Times of 0 or less are unknown; an item that is no object is an empty staff message.
  script("/api/v1/user/ticket/fetch", 200,
         {{"data", {{"id", 1}, {"created_at", -5}, {"message", {"junk", {{"message", "x"}, {"created_at", 9'000'000'000'000}}}}}}});
  // The id is still 1, so setTicketId() does nothing, but the fetch runs all the same and gets the
  // scripted answer.
  open(1);
  EXPECT_EQ(page->created(), "Unknown time");
  // The second message has a time too large to show, which gives a different text from an unknown
  // one, and no sender flag, which reads as not mine.
  EXPECT_EQ(page->messages(), (QVariantList{QVariantMap{{"text", ""}, {"time", "Unknown time"}, {"isMe", false}},
                                            QVariantMap{{"text", "x"}, {"time", "Time error"}, {"isMe", false}}}));
}

TEST_F(TicketDetailTest, OnlyOpenTicketsTakeRepliesAndCloses) {
  for (const auto& [id, open] : std::vector<std::pair<qint64, bool>>{{1, true}, {2, false}, {3, false}, {4, false}}) {
    // The loop's own open hides the fixture's method, hence this->.
    this->open(id);
    EXPECT_EQ(page->open(), open) << id;
  }
  // With the 2 s spacing well past, the ticket's status is all that can hold the close back.
  clock.advance(std::chrono::seconds(5));
  page->closeTicket();  // ticket 4, status 5
  testing::settle();
  EXPECT_TRUE(requestsTo("/user/ticket/close").empty());
}

TEST_F(TicketDetailTest, TwoFailuresThenASuccessShowTheTicket) {
  scriptTimes("/user/ticket/fetch", 2, 400, {{"message", "Exception: 服务繁忙"}, {"data", nullptr}});
  page->setTicketId(1);
  page->fetchTicketDetail();
  const auto start = clock.now();
  driveLoad();
  EXPECT_TRUE(page->loaded());
  EXPECT_FALSE(page->hasError());
  // Two failures mean two pauses of 1 s, and the third request brings the ticket.
  EXPECT_EQ(clock.now() - start, std::chrono::seconds(2));
  EXPECT_EQ(requestsTo("/user/ticket/fetch").size(), 3u);
}

TEST_F(TicketDetailTest, ThreeFailuresShowTheLastTextWithoutTheExceptionWord) {
  scriptTimes("/user/ticket/fetch", 3, 400, {{"message", "Exception: 服务繁忙"}, {"data", nullptr}});
  page->setTicketId(1);
  page->fetchTicketDetail();
  driveLoad();
  EXPECT_FALSE(page->loaded());
  ASSERT_TRUE(page->hasError());
  EXPECT_FALSE(page->errorText().contains("Exception: ")) << page->errorText().toStdString();
  EXPECT_TRUE(page->errorText().contains(QString::fromUtf8("服务繁忙")));
  // The third failure books no further try, so the count stops at 3.
  EXPECT_EQ(requestsTo("/user/ticket/fetch").size(), 3u);
}

TEST_F(TicketDetailTest, AReplyIsSentTrimmedThenTheFieldEmptiesAndTheTicketReloads) {
  open(1);
  page->setReplyText("  still broken  ");
  page->submitReply();
  EXPECT_TRUE(page->sending());
  // One callback clears sending and starts the reload, so both flags are not down together until
  // the reloaded ticket is in.
  waitFor([&] { return !page->sending() && !page->loading(); });
  const auto sent = requestsTo("/user/ticket/reply");
  ASSERT_EQ(sent.size(), 1u);
  // The outer spaces are gone, while the one inside the text is kept as %20.
  EXPECT_EQ(sent[0]["body"], "id=1&message=still%20broken");
  EXPECT_EQ(page->replyText(), "");
  // Two messages were there before; the third is the reply, read back from the panel.
  ASSERT_EQ(page->messages().size(), 3);
  EXPECT_EQ(page->messages().back().toMap()["text"], "still broken");
  EXPECT_TRUE(snacks.empty());
}

TEST_F(TicketDetailTest, FailedAndRefusedRepliesKeepTheText) {
  open(1);
  struct Case {
    int status;
    Json body;
    QString snack;
  };
  // The first case is a failed call, whose error text follows the colon; the second is a refusal,
  // which has no error text to add.
  const Case cases[] = {
      {400, {{"message", "Exception: 内容过短"}, {"data", nullptr}}, QString::fromUtf8("Failed to reply:回复工单失败: 内容过短")},
      {200, {{"data", false}}, "Failed to reply"},
  };
  for (const Case& c : cases) {
    // Without this step the second case would fall within the 2 s spacing and send nothing.
    clock.advance(std::chrono::seconds(2));
    snacks.clear();
    scriptTimes("/user/ticket/reply", 1, c.status, c.body);
    page->setReplyText("hello");
    page->submitReply();
    waitFor([&] { return !page->sending(); });
    EXPECT_EQ(page->replyText(), "hello");
    ASSERT_EQ(snacks.size(), 1u);
    EXPECT_EQ(snacks[0].first, c.snack);
    EXPECT_EQ(snacks[0].second, Tone::failure);
  }
  // The single request is the one made by open(1).
  EXPECT_EQ(requestsTo("/user/ticket/fetch").size(), 1u) << "nothing reloaded";
}

TEST_F(TicketDetailTest, ABlankSendCountsForTheSpacing) {
  open(1);
  page->setReplyText("   ");
  page->submitReply();
  EXPECT_FALSE(page->sending());
  // At 1999 ms after the blank send the close is held back; 1 ms later, at exactly 2000 ms, it
  // goes through. So the limit itself is allowed, and the close that was held back did not start
  // the spacing anew.
  clock.advance(std::chrono::milliseconds(1999));
  page->closeTicket();
  testing::settle();
  EXPECT_TRUE(requestsTo("/user/ticket/close").empty());
  EXPECT_TRUE(requestsTo("/user/ticket/reply").empty());
  clock.advance(std::chrono::milliseconds(1));
  page->closeTicket();
  waitFor([&] { return closedWith.has_value(); });
  EXPECT_EQ(closedWith, true);
  EXPECT_EQ(snacks.back(), std::pair(QString("Ticket closed"), Tone::success));
}

// Enter in the field sends while a reply is under way (only the button
// waits for it); the spacing alone holds the second one back.
TEST_F(TicketDetailTest, EnterDuringASendIsHeldOnlyByTheSpacing) {
  open(1);
  // The delay keeps the first reply unanswered while the second is sent, and two times covers
  // both.
  post("/_script", {{"path", "/api/v1/user/ticket/reply"}, {"delay", 0.5}, {"times", 2}, {"body", {{"data", true}}}});
  page->setReplyText("first");
  page->submitReply();
  ASSERT_TRUE(page->sending());
  page->setReplyText("too soon");
  // This one is dropped by the spacing, so its text must not turn up among the bodies below.
  page->submitReply();
  clock.advance(std::chrono::seconds(2));
  page->setReplyText("second");
  page->submitReply();
  waitFor([&] { return requestsTo("/user/ticket/reply").size() == 2u; });
  // Both are under way at once; the panel may take them in either order.
  std::set<std::string> bodies;
  for (const auto& r : requestsTo("/user/ticket/reply")) bodies.insert(r["body"].get<std::string>());
  EXPECT_EQ(bodies, (std::set<std::string>{"id=1&message=first", "id=1&message=second"}));
  waitFor([&] { return !page->sending() && !page->loading(); });
}

TEST_F(TicketDetailTest, ARefusedOrFailedCloseKeepsThePage) {
  open(1);
  // The text "yes" is no bool, so that answer counts as a failed call in spite of status 200 and
  // an error text follows the colon. The check compares just the start, leaving the rest of that
  // text open.
  const std::vector<std::pair<Json, QString>> cases = {
      {{{"data", false}}, "Failed to close ticket"},
      {{{"data", "yes"}}, QString::fromUtf8("Failed to close ticket:关闭工单失败: ")},
  };
  for (const auto& [body, snack] : cases) {
    clock.advance(std::chrono::seconds(2));
    snacks.clear();
    scriptTimes("/user/ticket/close", 1, 200, body);
    page->closeTicket();
    waitFor([&] { return !snacks.empty(); });
    EXPECT_TRUE(snacks[0].first.startsWith(snack)) << snacks[0].first.toStdString();
    EXPECT_EQ(snacks[0].second, Tone::failure);
  }
  EXPECT_FALSE(closedWith.has_value());
}

}  // namespace
}  // namespace app::support
