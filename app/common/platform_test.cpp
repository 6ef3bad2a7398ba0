/*
 * Tests the window, tray and launch-at-login logic through fakes that record what the shared code
 * asks of them. No real window, tray or process exit is involved, so a case that ends the process
 * only leaves a status to compare. Time is moved by hand where the render pause depends on it.
 */
#include "app/common/platform.h"

#include <gtest/gtest.h>

#include "app/testing/platform_fake.h"
#include "app/common/print.h"
#include "app/common/render.h"

namespace app::common {
namespace {

using testing::FakeAutoLaunch;
using testing::FakeTray;
using testing::FakeWindow;

using A = TrayMenuItem::Action;

TEST(WindowTest, InitEndsTheProcessUnlessTheLockIsHeld) {
  struct Case {
    LockAttempt::Outcome outcome;
    std::optional<int> exitStatus;
  } cases[] = {
      {LockAttempt::Outcome::acquired, std::nullopt},
      {LockAttempt::Outcome::heldElsewhere, 0},
      {LockAttempt::Outcome::failed, 1},
  };
  for (const auto& c : cases) {
    FakeWindow window;
    const bool ready = window.init(14, models::WindowProps{1000, 700, {}, {}}, LockAttempt{c.outcome, "denied"});
    // Tests whether a status is present, not its value: a lock held elsewhere exits with 0 and
    // still must not be ready.
    EXPECT_EQ(ready, !c.exitStatus);
    EXPECT_EQ(window.exitStatus, c.exitStatus);
    EXPECT_EQ(window.prepared.has_value(), ready);
  }
}

TEST(WindowTest, OptionsFollowTheStoredSizeAndTheVersion) {
  const WindowOptions o = windowOptions(models::WindowProps{1000, 700, {}, {}}, 11);
  EXPECT_EQ(o, (WindowOptions{1000, 700, 380, 400, true, true}));
  // Version 10 itself keeps the title bar; 11 above is the first to hide it.
  EXPECT_FALSE(windowOptions({}, 10).titleBarHidden);
}

// Stands in for the frame source: it starts with two callbacks that do nothing, lets the renderer
// exchange them, and ignores requests for frames.
class FakeDispatcher final : public FrameDispatcher {
 public:
  FrameCallbacks callbacks() const override { return callbacks_; }
  void setCallbacks(FrameCallbacks callbacks) override { callbacks_ = std::move(callbacks); }
  void scheduleFrame() override {}
  FrameCallbacks callbacks_{[] {}, [] {}};
};

TEST(WindowTest, HidingPausesRenderingAndShowingResumesIt) {
  ManualScheduler clock;
  Throttler throttle(clock);
  FakeDispatcher dispatcher;
  Render renderer(throttle, dispatcher);
  FakeWindow window(&renderer);
  std::vector<std::string> lines;
  // The receiver writes to a local vector through a reference, so it must be taken off the
  // process-wide printer before the test returns.
  commonPrint().setReceiver([&](const models::Log& l) { lines.push_back(l.payload); });

  EXPECT_EQ(window.isVisible(), std::nullopt);
  window.hide();
  // Hiding starts a delayed pause, so the clock is moved five seconds on before the renderer is
  // checked.
  clock.advance(std::chrono::milliseconds(5000));
  EXPECT_TRUE(renderer.isPaused());
  EXPECT_EQ(window.isVisible(), false);
  window.show();
  EXPECT_FALSE(renderer.isPaused());
  EXPECT_EQ(window.isVisible(), true);
  commonPrint().setReceiver({});
  // The log also proves the order: the pause falls between the first two visibility checks, the
  // resume between the last two.
  EXPECT_EQ(lines, (std::vector<std::string>{"[APP] window visible check: null", "[APP] pause",
                                             "[APP] window visible check: false", "[APP] resume",
                                             "[APP] window visible check: true"}));
}

TEST(PlatformTrayTest, MenuShowsTheProxySwitchesOnlyWhileRunning) {
  models::TrayState state;
  state.autoLaunch = true;
  auto actions = [](const std::vector<TrayMenuItem>& items) {
    std::vector<A> out;
    for (const auto& i : items) out.push_back(i.action);
    return out;
  };
  FakeTray tray;
  tray.update(state);
  EXPECT_EQ(actions(tray.menu), (std::vector<A>{A::show, A::autoLaunch, A::copyEnvVar, A::separator, A::exit}));
  // Entry 1 is launch at login here, as the proxy entries are left out while stopped; with the
  // proxy running the same index holds TUN.
  EXPECT_TRUE(tray.menu[1].checkable && tray.menu[1].checked);

  state.isStart = true;
  state.tunEnable = true;
  const auto running = trayMenu(state);
  EXPECT_EQ(actions(running), (std::vector<A>{A::show, A::tun, A::systemProxy, A::separator, A::autoLaunch,
                                              A::copyEnvVar, A::separator, A::exit}));
  EXPECT_EQ(running[1], (TrayMenuItem{A::tun, true, true, "TUN"}));
  EXPECT_EQ(running[2], (TrayMenuItem{A::systemProxy, true, false, "System proxy"}));
}

TEST(AutoLaunchTest, ChangesOnlyWhenTheStateDiffers) {
  FakeAutoLaunch launch;
  launch.updateStatus(false);
  EXPECT_EQ(launch.changes, 0);
  launch.updateStatus(true);
  // The repeated request finds the state already as wanted, so three calls make one change.
  launch.updateStatus(true);
  EXPECT_TRUE(launch.enabled);
  EXPECT_EQ(launch.changes, 1);
}

}  // namespace
}  // namespace app::common
