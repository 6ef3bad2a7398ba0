/*
 * Tests the window manager against hooks that record their calls in order, the extension channel's
 * list of listeners, and the delayed launch-at-login update. The recorder plays both the stored
 * window properties and the setting: a test changes one of its fields, then reports the event to
 * the manager. Time in the launch test comes from a manual clock, so the wait is checked to the
 * millisecond without sleeping.
 */
#include "app/home/window_manager.h"

#include <gtest/gtest.h>

#include "app/common/function.h"
#include "app/common/scheduler.h"
#include "app/testing/platform_fake.h"

namespace app::home {
namespace {

using std::chrono::milliseconds;

// The hooks keep a pointer to the recorder, so it must stay in place and outlive the manager. Each
// test declares it first, which destroys it last.
struct Recorder {
  models::WindowProps stored;
  std::vector<std::string> calls;
  bool autoLaunch = false;

  // The debouncer and updateAutoLaunch stay unset here; the launch test adds its own.
  WindowHooks hooks() {
    WindowHooks h;
    h.windowProps = [this] { return stored; };
    h.setWindowProps = [this](const models::WindowProps& p) { stored = p; };
    h.savePreferencesDebounce = [this] { calls.push_back("save"); };
    h.pauseRender = [this] { calls.push_back("pause"); };
    h.resumeRender = [this] { calls.push_back("resume"); };
    h.handleBackOrExit = [this] {
      calls.push_back("backOrExit");
      return QtFuture::makeReadyFuture();
    };
    h.handleExit = [this] {
      calls.push_back("exit");
      return QtFuture::makeReadyFuture();
    };
    h.log = [this](const std::string& l) { calls.push_back(l); };
    h.autoLaunch = [this] { return autoLaunch; };
    return h;
  }
};

TEST(WindowManagerTest, MovesStoreOnlyTopAndLeftAndResizesOnlyTheSize) {
  Recorder r;
  // Differs from the default 800 by 600, so a move that reset the size would show.
  r.stored.width = 900;
  r.stored.height = 700;
  WindowManager manager(r.hooks());
  manager.moved(40, 60);
  EXPECT_EQ(r.stored.width, 900);
  EXPECT_EQ(r.stored.height, 700);
  EXPECT_EQ(r.stored.top, 40);
  EXPECT_EQ(r.stored.left, 60);
  manager.resized(380, 400);
  EXPECT_EQ(r.stored.width, 380);
  EXPECT_EQ(r.stored.height, 400);
  EXPECT_EQ(r.stored.top, 40);
  EXPECT_EQ(r.stored.left, 60);
  EXPECT_EQ(models::WindowProps{}.width, 800);
  EXPECT_EQ(models::WindowProps{}.height, 600);

  manager.minimized();
  manager.restored();
  manager.focused();
  // The save is requested before the log line and the pause. A restore and a focus each resume, so
  // the two together resume twice.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"save", "minimize", "pause", "restore", "resume", "focus", "resume"}));
}

// Every close request goes to the controller's back-or-exit, which checks the
// back block and minimizeOnExit itself; the window never exits on its own.
TEST(WindowManagerTest, EveryCloseRequestGoesToBackOrExit) {
  Recorder r;
  WindowManager manager(r.hooks());
  manager.closeRequested();
  manager.closeRequested();
  EXPECT_EQ(r.calls, (std::vector<std::string>{"backOrExit", "backOrExit"}));
}

TEST(WindowManagerTest, TheHostsShouldTerminateRunsTheFullExitWhileRegistered) {
  Recorder r;
  common::WindowExtManager channel;
  {
    WindowManager manager(r.hooks(), &channel);
    channel.handleCall("taskbarCreated");
    channel.handleCall("somethingElse");
    EXPECT_TRUE(r.calls.empty());
    channel.handleCall("shouldTerminate");
    EXPECT_EQ(r.calls, (std::vector<std::string>{"exit"}));
  }
  // The manager's destructor has taken it off the channel, so this call reaches nobody and the
  // count stays at 1.
  channel.handleCall("shouldTerminate");
  EXPECT_EQ(r.calls.size(), 1u);
}

TEST(WindowExtManagerTest, ListenersAreCalledInOrderAndMayLeaveDuringACall) {
  common::WindowExtManager channel;
  std::vector<std::string> calls;
  struct Listener : common::WindowExtListener {
    std::string name;
    std::vector<std::string>* calls;
    common::WindowExtManager* channel;
    Listener* removeOther = nullptr;
    void onTaskbarCreated() override { calls->push_back(name + ":taskbar"); }
    void onShouldTerminate() override {
      calls->push_back(name + ":terminate");
      if (removeOther) channel->removeListener(removeOther);
    }
  };
  Listener a, b;
  a.name = "a";
  b.name = "b";
  a.calls = b.calls = &calls;
  a.channel = b.channel = &channel;
  a.removeOther = &b;
  channel.addListener(&a);
  channel.addListener(&b);
  channel.addListener(&a);  // once only
  channel.handleCall("taskbarCreated");
  channel.handleCall("shouldTerminate");  // a removes b before b's turn
  channel.handleCall("shouldTerminate");
  // Had the second add of a counted, a would appear twice in each round. The first terminate drops
  // b before its turn; in the second, a removes the absent b again, which must change nothing.
  EXPECT_EQ(calls, (std::vector<std::string>{"a:taskbar", "b:taskbar", "a:terminate", "a:terminate"}));
}

TEST(WindowManagerTest, LaunchAtLoginFollowsTheSettingsLastChange600msLater) {
  common::ManualScheduler clock;
  common::Debouncer debouncer(clock);
  app::testing::FakeAutoLaunch launch;
  Recorder r;
  WindowHooks h = r.hooks();
  h.debouncer = &debouncer;
  h.updateAutoLaunch = [&launch](bool wanted) { launch.updateStatus(wanted); };
  WindowManager manager(h);

  manager.appSettingChanged();  // another setting changed: the value at start is not applied here
  clock.advance(milliseconds(1000));
  EXPECT_EQ(launch.changes, 0);

  // The changes come at 0, 300 and 300 ms, and each restarts the 600 ms wait. At 899 ms nothing
  // has run; at 900 ms the last value, true, is applied once.
  r.autoLaunch = true;
  manager.appSettingChanged();
  clock.advance(milliseconds(300));
  // The manager compares with the value it last saw, not the one last applied, so off and on again
  // both count as changes.
  r.autoLaunch = false;
  manager.appSettingChanged();
  r.autoLaunch = true;
  manager.appSettingChanged();
  clock.advance(milliseconds(599));
  EXPECT_EQ(launch.changes, 0);
  clock.advance(milliseconds(1));
  EXPECT_TRUE(launch.enabled);
  EXPECT_EQ(launch.changes, 1);

  // Already on: the update leaves the service alone.
  launch.updateStatus(true);
  EXPECT_EQ(launch.changes, 1);
}

}  // namespace
}  // namespace app::home
