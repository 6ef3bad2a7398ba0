/*
 * Drives the manager with a manual clock, a fake request and a hand-run frame queue, so that
 * checks are counted exactly. Each test builds its manager with make, changes the source or sends
 * events, then moves time or frames on and compares the counters.
 */
#include "app/providers/app_state_manager.h"

#include <gtest/gtest.h>

#include "app/common/test_application.h"
#include "app/testing/event_loop.h"
#include "app/testing/fake_request.h"

namespace app::providers {
namespace {

using namespace std::chrono_literals;
using Pair = models::VM2<std::int64_t, bool>;

class AppStateManagerTest : public ::testing::Test {
 protected:
  AppStateManagerTest() : global_(state::Services{}), debouncer_(clock_), detection_(global_, request_, debouncer_, clock_) {
    global_.appState = models::AppState::initial(models::Brightness::light, 14);
    global_.appState.isInit = true;
  }
  std::unique_ptr<AppStateManager> make(Pair start) {
    pair_ = start;
    // The writer does nothing, as pair_ only supplies the first value; later changes go through
    // source_->setValue.
    source_ = std::make_unique<Notifier<Pair>>(graph_, [this] { return pair_; }, [](const Pair&) {});
    checkIp_ = std::make_unique<Computed<Pair>>(graph_, std::vector<common::StateNode*>{source_.get()}, [this] { return source_->value(); });
    AppStateHooks h;
    h.resumeRender = [this] { ++resumed_; };
    h.afterNextFrame = [this](std::function<void()> f) { frames_.push_back(std::move(f)); };
    h.updateBrightness = [this] { ++brightness_; };
    h.log = [this](const std::string& line) { logs_.push_back(line); };
    return std::make_unique<AppStateManager>(*checkIp_, detection_, h);
  }
  void nextFrame() {
    // The queue is emptied before the callbacks run, so one that asks for another frame waits for
    // the next call and does not disturb this loop.
    auto due = std::move(frames_);
    frames_.clear();
    for (auto& f : due) f();
  }
  void step(std::chrono::milliseconds d) { testing::advance(clock_, d); }

  common::TestApplication qt_;
  state::GlobalState global_;
  common::ManualScheduler clock_;
  common::Debouncer debouncer_;
  testing::FakeRequest request_;
  DetectionState detection_;
  common::StateGraph graph_;
  Pair pair_;
  // Declared before checkIp_, which is computed from it and is therefore destroyed first.
  std::unique_ptr<Notifier<Pair>> source_;
  std::unique_ptr<Computed<Pair>> checkIp_;
  int resumed_ = 0, brightness_ = 0;
  std::vector<std::function<void()>> frames_;
  std::vector<std::string> logs_;
};

TEST_F(AppStateManagerTest, ChecksFromTheFirstValueOnlyWhileTheCardIsChosen) {
  auto manager = make({0, true});
  step(1200ms);
  EXPECT_EQ(request_.calls.size(), 1u);  // immediate delivery
  request_.answer(models::IpInfo{"203.0.113.7", "NL"});
  step(0ms);
  // The number moves from 0 to 1 while the flag goes off, so this change by itself must not lead
  // to a request.
  source_->setValue({1, false});
  step(2000ms);
  EXPECT_EQ(request_.calls.size(), 1u);  // the card is not chosen
  global_.appState.runTime = 5;  // so that a held result does not skip the check
  // The number stays at 1 and only the flag turns on, which is the card joining the dashboard.
  source_->setValue({1, true});
  step(1200ms);
  EXPECT_EQ(request_.calls.size(), 2u);
}

TEST_F(AppStateManagerTest, LifecycleLoggedByNameAndResumeChecksOnlyWithoutACheckOrResult) {
  auto manager = make({0, false});
  // These three states are only logged: no rendering is resumed and no frame callback is queued.
  for (Qt::ApplicationState s : {Qt::ApplicationInactive, Qt::ApplicationHidden, Qt::ApplicationSuspended})
    manager->lifecycleChanged(s);
  EXPECT_EQ(resumed_, 0);
  EXPECT_TRUE(frames_.empty());

  // A check is running (the state starts loading): resuming starts none.
  detection_.check();
  manager->lifecycleChanged(Qt::ApplicationActive);
  EXPECT_EQ(resumed_, 1);
  nextFrame();
  step(1200ms);
  // The one request comes from the direct check above, not from the resume.
  EXPECT_EQ(request_.calls.size(), 1u);
  // A result is held: none either.
  request_.answer(models::IpInfo{"203.0.113.7", "NL"});
  step(0ms);
  manager->lifecycleChanged(Qt::ApplicationActive);
  nextFrame();
  step(1200ms);
  EXPECT_EQ(request_.calls.size(), 1u);
  // No service answered: the next resume checks again, after the frame.
  global_.appState.runTime = 5;
  // This direct check makes the second request, and its failed answer leaves neither a running
  // check nor a result.
  detection_.check();
  request_.answer(std::nullopt);
  step(300ms);
  ASSERT_FALSE(detection_.value().isLoading);
  manager->lifecycleChanged(Qt::ApplicationActive);
  step(1200ms);
  // Time alone is not enough: the callback still sits in frames_, so the count stays at 2 until
  // nextFrame lets the third request start.
  EXPECT_EQ(request_.calls.size(), 2u);
  nextFrame();
  step(1200ms);
  EXPECT_EQ(request_.calls.size(), 3u);
  EXPECT_EQ(logs_, (std::vector<std::string>{"inactive", "hidden", "paused", "resumed", "resumed", "resumed"}));

  manager->brightnessChanged();
  EXPECT_EQ(brightness_, 0);
  nextFrame();
  EXPECT_EQ(brightness_, 1);
  manager->pointerMoved();
  // Three resumes and one pointer movement make four.
  EXPECT_EQ(resumed_, 4);
}

}  // namespace
}  // namespace app::providers
