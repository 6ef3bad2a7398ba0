/*
 * Drives the render pause on a virtual clock, with a dispatcher that holds callbacks and counts
 * requested frames. Each test requests a pause or resume, moves the clock, and then checks the
 * dispatcher's state and the logged lines.
 */
#include "app/common/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/common/print.h"

namespace app::common {
namespace {

using std::chrono::milliseconds;

class RenderDispatcher final : public FrameDispatcher {
 public:
  FrameCallbacks callbacks() const override { return callbacks_; }
  void setCallbacks(FrameCallbacks callbacks) override { callbacks_ = std::move(callbacks); }
  void scheduleFrame() override { ++scheduled; }
  bool drawing() const { return callbacks_.beginFrame && callbacks_.drawFrame; }

  // Both start as functions that do nothing but are not empty, so `drawing` is true until a stop
  // replaces them.
  FrameCallbacks callbacks_{[] {}, [] {}};
  int scheduled = 0;
};

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    commonPrint().setReceiver([this](const models::Log& log) { lines.push_back(log.payload); });
  }
  // The receiver captures the fixture, so it is removed before the fixture is destroyed.
  void TearDown() override { commonPrint().setReceiver({}); }

  // The order matters: the throttler refers to the clock, and the renderer to the throttler and
  // the dispatcher.
  ManualScheduler clock;
  Throttler throttle{clock};
  RenderDispatcher dispatcher;
  Render renderer{throttle, dispatcher};
  std::vector<std::string> lines;
};

TEST_F(RenderTest, StopsFiveSecondsAfterTheFirstRequest) {
  renderer.pause();
  clock.advance(milliseconds(1000));
  renderer.pause();
  // The clock is now at 4999 ms, one short of the stop. Had the request at 1000 ms restarted the
  // wait, the stop would come at 6000 ms and the checks at 5000 ms would fail.
  clock.advance(milliseconds(3999));
  EXPECT_TRUE(dispatcher.drawing());
  clock.advance(milliseconds(1));
  EXPECT_TRUE(renderer.isPaused());
  EXPECT_FALSE(dispatcher.drawing());
  EXPECT_EQ(lines, std::vector<std::string>{"[APP] pause"});

  renderer.resume();
  EXPECT_TRUE(dispatcher.drawing());
  EXPECT_EQ(dispatcher.scheduled, 1);
  EXPECT_EQ(lines.back(), "[APP] resume");
}

TEST_F(RenderTest, ResumeBeforeTheStopKeepsDrawingSilently) {
  renderer.pause();
  clock.advance(milliseconds(2000));
  renderer.resume();
  // The clock reaches 12000 ms, well past the 5000 ms at which the cancelled stop was due.
  clock.advance(milliseconds(10000));
  EXPECT_FALSE(renderer.isPaused());
  EXPECT_EQ(dispatcher.scheduled, 0);
  EXPECT_TRUE(lines.empty());
}

TEST_F(RenderTest, AStopWhilePausedKeepsTheSavedCallbacksAndAResumeWhileDrawingDoesNothing) {
  renderer.resume();
  EXPECT_EQ(dispatcher.scheduled, 0);
  EXPECT_TRUE(lines.empty());

  renderer.pause();
  clock.advance(milliseconds(5000));
  ASSERT_TRUE(renderer.isPaused());
  // A second window ends while paused: nothing changes, the drawing callbacks stay saved.
  renderer.pause();
  clock.advance(milliseconds(5000));
  EXPECT_EQ(lines, std::vector<std::string>{"[APP] pause"});
  renderer.resume();
  // Had the second stop saved again, it would have stored empty callbacks and this would be false.
  EXPECT_TRUE(dispatcher.drawing());
  EXPECT_EQ(dispatcher.scheduled, 1);
}

TEST_F(RenderTest, ActiveDrawsNowAndStopsAgainLater) {
  renderer.pause();
  clock.advance(milliseconds(5000));
  renderer.active();
  EXPECT_TRUE(dispatcher.drawing());
  // The full 5000 ms count from the call to `active`, not from the first request.
  clock.advance(milliseconds(5000));
  EXPECT_TRUE(renderer.isPaused());
  EXPECT_EQ(lines, (std::vector<std::string>{"[APP] pause", "[APP] resume", "[APP] pause"}));
}

}  // namespace
}  // namespace app::common
