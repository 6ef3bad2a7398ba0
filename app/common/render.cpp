/*
 * Suspends drawing by replacing the dispatcher's callbacks with empty ones and keeping the
 * originals until drawing resumes. A pause request waits in the throttler before it reaches
 * `stop`; `resume` cancels that wait and undoes a stop that has happened. The process-wide
 * instance works through a forwarding dispatcher, so its target can be set after the instance
 * exists.
 */
#include "app/common/render.h"

#include "app/common/print.h"

namespace app::common {

void Render::pause() {
  throttler_.call(enums::FunctionTag::renderPause, [this]() { stop(); }, kPauseDelay, false);
}

void Render::stop() {
  // A second stop would save the empty callbacks over the real ones, and resuming could not bring
  // drawing back.
  if (paused_) return;
  paused_ = true;
  saved_ = dispatcher_.callbacks();
  dispatcher_.setCallbacks({});
  commonPrint().log("pause");
}

void Render::resume() {
  // Comes before the check, since a stop may be due while drawing still runs.
  throttler_.cancel();
  if (!paused_) return;
  paused_ = false;
  dispatcher_.setCallbacks(std::move(saved_));
  saved_ = {};
  dispatcher_.scheduleFrame();
  commonPrint().log("resume");
}

void Render::active() {
  // Resuming first clears the pending request, so the pause below opens a full new window.
  resume();
  pause();
}

namespace {

// Stands in until the window's dispatcher is installed.
class IdleDispatcher final : public FrameDispatcher {
 public:
  FrameCallbacks callbacks() const override { return callbacks_; }
  void setCallbacks(FrameCallbacks callbacks) override { callbacks_ = std::move(callbacks); }
  void scheduleFrame() override {}

 private:
  FrameCallbacks callbacks_;
};

class ForwardingDispatcher final : public FrameDispatcher {
 public:
  FrameCallbacks callbacks() const override { return target_->callbacks(); }
  void setCallbacks(FrameCallbacks callbacks) override { target_->setCallbacks(std::move(callbacks)); }
  void scheduleFrame() override { target_->scheduleFrame(); }
  void install(FrameDispatcher& target) { target_ = &target; }

 private:
  IdleDispatcher idle_;
  FrameDispatcher* target_ = &idle_;
};

ForwardingDispatcher& forwarding() {
  static ForwardingDispatcher dispatcher;
  return dispatcher;
}

}  // namespace

Render& render() {
  static Render instance(throttler(), forwarding());
  return instance;
}

void installFrameDispatcher(FrameDispatcher& dispatcher) { forwarding().install(dispatcher); }

}  // namespace app::common
