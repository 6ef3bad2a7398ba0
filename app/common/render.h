#pragma once

// Stops the drawing of frames while the window is hidden or minimised, and
// restarts it when the window comes back.

#include <functional>

#include "app/common/function.h"

namespace app::common {

/// What drives the drawing of frames: its begin-frame and draw-frame callbacks.
struct FrameCallbacks {
  std::function<void()> beginFrame;
  std::function<void()> drawFrame;
};

/// The toolkit's frame dispatcher, reached through this interface.
class FrameDispatcher {
 public:
  virtual ~FrameDispatcher() = default;
  virtual FrameCallbacks callbacks() const = 0;
  /// Empty callbacks mean that no frame is drawn.
  virtual void setCallbacks(FrameCallbacks callbacks) = 0;
  /// Asks for one frame to be drawn soon.
  virtual void scheduleFrame() = 0;
};

/// Pauses rendering 5 s after a request (throttled), resumes it at once.
class Render {
 public:
  static constexpr milliseconds kPauseDelay{5000};

  Render(Throttler& throttler, FrameDispatcher& dispatcher) : throttler_(throttler), dispatcher_(dispatcher) {}

  /// Stops rendering 5 s from the first request of a window; later requests in it are dropped.
  void pause();
  /// Drops a stop still due and restarts rendering when it is stopped.
  void resume();
  /// Rendering now, and stopped again 5 s later.
  void active();
  bool isPaused() const { return paused_; }

 private:
  void stop();

  Throttler& throttler_;
  FrameDispatcher& dispatcher_;
  bool paused_ = false;
  FrameCallbacks saved_;
};

/// The process-wide render pause. `installFrameDispatcher` must be called once
/// the window exists; until then pause and resume act on a dispatcher that draws nothing.
Render& render();
void installFrameDispatcher(FrameDispatcher& dispatcher);

}  // namespace app::common
