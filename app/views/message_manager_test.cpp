/*
 * Drives the toast queue on a manual clock, so that the display time can be checked to the
 * millisecond. The tests post several messages at once, step the clock to just before and onto an
 * end, and read the shown text. The number of pending timers shows whether a removal was left
 * behind.
 */
#include "app/views/message_manager.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/common/scheduler.h"

namespace app::views {
namespace {

using std::chrono::milliseconds;

TEST(MessageManagerTest, MessagesShowOneAtATimeForThreeSecondsInPostingOrder) {
  common::ManualScheduler clock;
  MessageManager m(&clock);
  m.message("");
  EXPECT_EQ(m.current(), "");
  EXPECT_TRUE(m.queue().empty());

  m.message("first");
  m.message("second");
  m.message("third");
  ASSERT_EQ(m.shown().size(), 1u);
  EXPECT_EQ(m.current(), "first");
  EXPECT_EQ(m.queue().size(), 2u);
  // The first message went straight to the shown list, so the queue starts with "second".
  EXPECT_NE(m.queue()[0].id, m.queue()[1].id);
  EXPECT_NE(m.currentId(), QString::fromStdString(m.queue()[0].id));

  std::vector<std::pair<long long, QString>> seen;
  // Connected after the first toast appeared, so its own signal is not among those recorded.
  QObject::connect(&m, &MessageManager::shownChanged, [&] { seen.emplace_back(clock.now().count(), m.current()); });
  clock.advance(milliseconds(2999));
  EXPECT_EQ(m.current(), "first");
  clock.advance(milliseconds(1));
  EXPECT_EQ(m.current(), "second");
  clock.advance(milliseconds(3000));
  EXPECT_EQ(m.current(), "third");
  clock.advance(milliseconds(3000));
  EXPECT_EQ(m.current(), "");
  EXPECT_EQ(clock.pending(), 0u);
  // Each end is seen (empty), then the next message at the same moment.
  EXPECT_EQ(seen, (std::vector<std::pair<long long, QString>>{
                      {3000, ""}, {3000, "second"}, {6000, ""}, {6000, "third"}, {9000, ""}}));
}

TEST(MessageManagerTest, AMessageTooLongToReadShowsCut) {
  common::ManualScheduler clock;
  MessageManager m(&clock);
  // An engine error quoting a profile of megabytes, in lines.
  m.message(QString("config error: ") + QString("bad line\n").repeated(300000));
  // The cut text has ten lines: the prefix shares the first with a "bad line", eight more follow,
  // and the tenth ends in the ellipsis.
  EXPECT_EQ(m.current(), QString("config error: ") + QString("bad line\n").repeated(9) + "bad line…");
}

TEST(MessageManagerTest, WithdrawingTheShownMessageShowsTheNextAtOnceAndAWaitingOneNever) {
  common::ManualScheduler clock;
  MessageManager m(&clock);
  m.message("a");
  m.message("b");
  m.message("c");
  const QString b = QString::fromStdString(m.queue()[0].id);
  m.cancelMessage(b);  // waiting: it never shows
  clock.advance(milliseconds(1000));
  // This happens at 1000 ms, so c runs until 4000 ms. A timer left over from a would have fired at
  // 3000 ms, in the middle of c's time.
  m.cancelMessage(m.currentId());
  EXPECT_EQ(m.current(), "c");
  EXPECT_EQ(clock.pending(), 1u);  // a's removal went with it
  clock.advance(milliseconds(2999));
  EXPECT_EQ(m.current(), "c");  // c has its own full 3 s
  clock.advance(milliseconds(1));
  EXPECT_EQ(m.current(), "");
  m.cancelMessage("unknown");
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(MessageManagerTest, ADisposedManagerLeavesNoRemovalBehind) {
  common::ManualScheduler clock;
  {
    MessageManager m(&clock);
    m.message("shown");
    m.message("waiting");
    // Two messages but one timer: the waiting one gets its timer when it is shown.
    EXPECT_EQ(clock.pending(), 1u);
  }
  EXPECT_EQ(clock.pending(), 0u);
  clock.advance(milliseconds(10000));  // nothing runs on the gone manager
}

}  // namespace
}  // namespace app::views
