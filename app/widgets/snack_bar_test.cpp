/*
 * Checks the bar at two levels. The `SnackBarTest` cases drive a local `SnackBar` on a manual
 * clock, so the order of bars and their times are checked to the millisecond without waiting. The
 * `SnackBarViewTest` case draws the process-wide bar in a real QML window and has to wait in real
 * time for its animation before it measures. Because that bar is shared by the whole process, the
 * test clears it at the start and resets its inset at the end.
 */
#include "app/widgets/snack_bar.h"

#include <QDir>
#include <QElapsedTimer>
#include <QQuickItem>

#include <gtest/gtest.h>

#include "app/widgets/qml_fixture.h"

namespace app::widgets {
namespace {

using namespace std::chrono_literals;

TEST(SnackBarTest, BarsFollowOneAnotherEachForItsOwnTime) {
  common::ManualScheduler clock;
  SnackBar bar(&clock);
  int changes = 0;
  QObject::connect(&bar, &SnackBar::shownChanged, [&changes] { ++changes; });

  bar.show("");
  EXPECT_FALSE(bar.shown());
  bar.show("刷新太频繁，请稍后再试", {.duration = 1500ms, .floating = true});
  bar.show("Order number copied to clipboard", {.duration = 1000ms});
  bar.show("buy", {.tone = SnackTone::success});
  EXPECT_EQ(bar.text(), "刷新太频繁，请稍后再试");
  EXPECT_TRUE(bar.floating());
  EXPECT_EQ(bar.waiting(), 2u);

  // The first bar lasts 1500 ms: still up at 1499, replaced at 1500. The second bar's 1000 ms
  // start counting only there.
  clock.advance(1499ms);
  EXPECT_EQ(bar.text(), "刷新太频繁，请稍后再试");
  clock.advance(1ms);
  EXPECT_EQ(bar.text(), "Order number copied to clipboard");
  EXPECT_FALSE(bar.floating());
  EXPECT_FALSE(bar.rounded());
  EXPECT_EQ(bar.toneName(), "");
  clock.advance(1000ms);
  EXPECT_EQ(bar.text(), "buy");
  EXPECT_EQ(bar.toneName(), "success");
  // No time given: the default 4 s.
  clock.advance(3999ms);
  EXPECT_TRUE(bar.shown());
  clock.advance(1ms);
  EXPECT_FALSE(bar.shown());
  // With the queue drained no timer is left running. The serial is 3 because the empty text was
  // never queued and so never counted.
  EXPECT_EQ(clock.pending(), 0u);
  EXPECT_EQ(bar.serial(), 3);
}

TEST(SnackBarTest, ATextTooLongToReadShowsCut) {
  common::ManualScheduler clock;
  SnackBar bar(&clock);
  bar.show("Failed to create invitation code: " + QString(2'000'000, u'x'));
  // The cut keeps 200 characters and then adds the ellipsis: the prefix takes 34 of them, which
  // leaves 166 of the x's.
  EXPECT_EQ(bar.text(), "Failed to create invitation code: " + QString(200 - 34, u'x') + "…");
}

TEST(SnackBarTest, DismissShowsTheNextAndTheActionRunsOnceAndCloses) {
  common::ManualScheduler clock;
  SnackBar bar(&clock);
  int bought = 0;
  bar.show("Plan expired", {.duration = 3000ms, .color = QColor("#F44336"), .actionLabel = "Buy a plan",
                            .action = [&bought] { ++bought; }});
  bar.showText("second", 0, "error");
  EXPECT_EQ(bar.actionLabel(), "Buy a plan");
  EXPECT_EQ(bar.color(), QColor("#F44336"));
  // One call does three things: it closes the first bar, brings up "second", then runs the action.
  // "second" was posted with `ms` 0, hence the 4000 below.
  bar.runAction();
  EXPECT_EQ(bought, 1);
  EXPECT_EQ(bar.text(), "second");
  EXPECT_EQ(bar.toneName(), "error");
  EXPECT_EQ(bar.durationMs(), 4000);
  bar.dismiss();
  EXPECT_FALSE(bar.shown());
  // The first bar's timer went with it: nothing closes a later bar early.
  bar.show("third", {.duration = 5000ms});
  // The clock has stood at 0 until now, so this reaches the 3000 ms at which the first bar's timer
  // would have fired. "third" runs to 5000 and must still be up.
  clock.advance(3000ms);
  EXPECT_EQ(bar.text(), "third");
  bar.show("fourth");
  // "fourth" is waiting behind "third" here, so this covers both the shown bar and the queue.
  bar.clear();
  EXPECT_FALSE(bar.shown());
  EXPECT_EQ(bar.waiting(), 0u);
}

class SnackBarViewTest : public SchemedQmlFixture {
 protected:
  /// Runs events until `done` holds, at most `ms`.
  bool until(const std::function<bool()>& done, int ms = 5000) {
    // Polls every 10 ms while events run, so bindings and animations go on between checks. The
    // condition is tested before the time, so one that already holds succeeds at once.
    QElapsedTimer t;
    t.start();
    while (!done()) {
      if (t.elapsed() > ms) return false;
      QTest::qWait(10);
    }
    return true;
  }
};

// The bar as drawn: fixed ones span the bottom edge, floating ones keep a
// margin and sit above what covers the bottom; the tone picks the colour.
TEST_F(SnackBarViewTest, FixedAndFloatingFormsSitAtTheBottomInTheirColours) {
  std::unique_ptr<QObject> root = create(R"(
    import QtQuick
    import Quarn.Widgets
    Window { width: 600; height: 400; visible: true; SnackBar {} }
  )");
  ASSERT_TRUE(root);
  auto* shown = qobject_cast<QQuickWindow*>(root.get());
  ASSERT_TRUE(shown);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(shown));
  SnackBar& bar = snackBar();
  bar.clear();
  // Looked up afresh on each call, and null until the view has such an item, which is why the
  // first wait below tests the pointer too.
  auto findBar = [shown] { return shown->findChild<QQuickItem*>("snackBar"); };

  struct Case {
    SnackTone tone;
    bool floating;
    double inset;
    QString colorRole;
  };
  // The cases cover a fixed bar, a floating one, and a floating one over an inset of 80. That last
  // bar ends at 400 - 80 - 10 = 310.
  for (const Case& c : {Case{SnackTone::error, false, 0, "error"}, Case{SnackTone::plain, true, 0, "inverseSurface"},
                        Case{SnackTone::primary, true, 80, "primary"}}) {
    bar.setBottomInset(c.inset);
    bar.show("Failed to get plan info: boom", {.tone = c.tone, .floating = c.floating});
    ASSERT_TRUE(until([&] { return findBar() && findBar()->isVisible() && findBar()->property("shownProgress").toDouble() == 1.0; }))
        << "the bar shown in full";
    // Geometry is read only once `shownProgress` is 1, as a bar still moving in would give
    // positions in between.
    QQuickItem* b = findBar();
    const QRectF r = b->mapRectToScene(QRectF(0, 0, b->width(), b->height()));
    if (c.floating) {
      EXPECT_EQ(r.left(), 12);
      EXPECT_EQ(r.right(), 588);
      EXPECT_EQ(r.bottom(), 400 - c.inset - 10);
    } else {
      EXPECT_EQ(r.left(), 0);
      EXPECT_EQ(r.right(), 600);
      EXPECT_EQ(r.bottom(), 400);
    }
    EXPECT_EQ(b->property("color").value<QColor>(), widgetKit().colors().value(c.colorRole).value<QColor>()) << c.colorRole.toStdString();
    auto* text = b->findChild<QQuickItem*>("snackText");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->property("text").toString(), "Failed to get plan info: boom");
    if (const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR"); !dir.isEmpty()) {
      EXPECT_TRUE(shown->grabWindow().save(QDir(dir).filePath(QString("snack-%1.png").arg(c.colorRole))));
    }
    // Dismissed and waited out, so that the next case's message is shown at once and not queued
    // behind this one.
    bar.dismiss();
    ASSERT_TRUE(until([&] { return !findBar()->isVisible(); })) << "the bar gone";
  }
  // The inset lives on the process-wide bar and would shift it for later tests.
  bar.setBottomInset(0);
}

}  // namespace
}  // namespace app::widgets
