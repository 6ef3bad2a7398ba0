#include "app/views/quick_window.h"

#include <QGuiApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "app/common/lock.h"
#include "app/common/scheduler.h"
#include "app/common/test_application.h"

namespace app::views {
namespace {

using std::chrono::milliseconds;

class RecordingEvents final : public common::WindowEvents {
 public:
  void moved(double top, double left) override { calls.push_back("moved " + num(top) + "," + num(left)); }
  void resized(double width, double height) override { calls.push_back("resized " + num(width) + "x" + num(height)); }
  void minimized() override { calls.push_back("minimized"); }
  void restored() override { calls.push_back("restored"); }
  void focused() override {}
  void closeRequested() override { calls.push_back("close"); }
  std::vector<std::string> calls;

 private:
  static std::string num(double v) { return std::to_string(static_cast<int>(v)); }
};

// The window system delivers geometry events after the call that caused them.
void settleEvents() { QTest::qWait(20); }

class QuickWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    common::keepApplication<QGuiApplication>();
  }
};

TEST_F(QuickWindowTest, EndedMovesAndResizesCloseAndMinimiseReachTheEvents) {
  common::ManualScheduler clock;
  RecordingEvents events;
  QuickWindow window(&clock);
  window.setEvents(&events);
  models::WindowProps props;  // 800 x 600
  ASSERT_TRUE(window.init(12, props, {common::LockAttempt::Outcome::acquired, {}}));
  QQuickWindow w;
  window.attach(&w);
  EXPECT_EQ(w.size(), QSize(800, 600));
  EXPECT_EQ(w.minimumSize(), QSize(380, 400));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  clock.advance(milliseconds(1000));
  events.calls.clear();

  // A drag is many moves: one report once they have settled, of the last place.
  for (int x : {10, 20, 30}) {
    w.setPosition(x, 40);
    settleEvents();
    clock.advance(milliseconds(100));
  }
  EXPECT_TRUE(events.calls.empty());
  clock.advance(QuickWindow::kSettle);
  EXPECT_EQ(events.calls, (std::vector<std::string>{"moved 40,30"}));

  events.calls.clear();
  w.resize(640, 480);
  settleEvents();
  clock.advance(QuickWindow::kSettle);
  EXPECT_EQ(events.calls, (std::vector<std::string>{"resized 640x480"}));

  // Closing asks the app and leaves the window open.
  events.calls.clear();
  w.close();
  settleEvents();
  EXPECT_EQ(events.calls, (std::vector<std::string>{"close"}));
  EXPECT_TRUE(w.isVisible());

  // Minimising needs a window manager on X; the offscreen platform does it itself.
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
    events.calls.clear();
    w.setWindowStates(Qt::WindowMinimized);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !events.calls.empty(); }, 2000));
    w.setWindowStates(Qt::WindowNoState);
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.calls.size() == 2; }, 2000));
    EXPECT_EQ(events.calls, (std::vector<std::string>{"minimized", "restored"}));
  }

  // Once the window goes, a pending report is dropped.
  w.setPosition(50, 50);
  settleEvents();
  window.attach(nullptr);
  events.calls.clear();
  clock.advance(QuickWindow::kSettle);
  EXPECT_TRUE(events.calls.empty());
}

// Stored sizes no screen can show (a broken record, one carried from a
// three-screen desktop): the window opens wholly on the screen, at least at
// its minimum size, and draws.
TEST_F(QuickWindowTest, AStoredSizeTheScreenCannotShowOpensWithinTheScreen) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  struct Case {
    double width, height;
  };
  for (const Case c : {Case{40000, 40000}, Case{1e308, 1e308}, Case{20000, 20000}, Case{11520, 2160}, Case{100, 100}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    common::ManualScheduler clock;
    QuickWindow window(&clock);
    models::WindowProps props;
    props.width = c.width;
    props.height = c.height;
    ASSERT_TRUE(window.init(12, props, {common::LockAttempt::Outcome::acquired, {}}));
    QQuickWindow w;
    w.setColor(Qt::darkCyan);
    w.setPosition(area.right() - 50, area.bottom() - 50);  // where the window system might put it
    window.attach(&w);
    bool drawn = false;
    QObject::connect(&w, &QQuickWindow::frameSwapped, [&] { drawn = true; });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ASSERT_TRUE(QTest::qWaitFor([&] { return drawn; }, 10000)) << "a drawn frame";
    EXPECT_LE(w.width(), area.width());
    EXPECT_LE(w.height(), area.height());
    EXPECT_GE(w.width(), 380);
    EXPECT_GE(w.height(), 400);
    // (The offscreen platform draws a frame of its own around the window, which
    // pushes the window's place off the screen's corner: looked at on X only.)
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
      EXPECT_TRUE(area.contains(w.geometry())) << w.geometry().x() << "," << w.geometry().y();
    }
    window.attach(nullptr);
  }
}

}  // namespace
// The close shortcut typed into the window asks to close as the close button
// does; other combinations of the key, and a held key's repeats, do not.
TEST_F(QuickWindowTest, TheCloseShortcutAsksToCloseAndOtherKeysDoNot) {
  common::ManualScheduler clock;
  RecordingEvents events;
  QuickWindow window(&clock);
  window.setEvents(&events);
  window.setCloseShortcut(QKeyCombination(Qt::ControlModifier, Qt::Key_W));
  QQuickWindow w;
  window.attach(&w);
  struct Case {
    Qt::KeyboardModifiers mods;
    bool repeat;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {Qt::ControlModifier, false, {"close"}},
      {Qt::ControlModifier | Qt::KeypadModifier, false, {"close"}},
      {Qt::ControlModifier, true, {}},
      {Qt::NoModifier, false, {}},
      {Qt::ControlModifier | Qt::ShiftModifier, false, {}},
      {Qt::AltModifier, false, {}},
  };
  for (const Case& c : cases) {
    events.calls.clear();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_W, c.mods, QString(), c.repeat);
    QCoreApplication::sendEvent(&w, &press);
    EXPECT_EQ(events.calls, c.calls) << c.mods.toInt() << " repeat " << c.repeat;
  }
}

}  // namespace app::views
