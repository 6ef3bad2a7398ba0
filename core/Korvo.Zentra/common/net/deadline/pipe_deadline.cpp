/*
 * Turns a deadline into a flag and a notification: each Set outdates the previous timer wait, then
 * lowers the flag, raises it at once or arms the timer.
 */
#include "common/net/deadline/pipe_deadline.h"

namespace zentra::common::net::deadline {

PipeDeadline::PipeDeadline(const asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}

PipeDeadline::~PipeDeadline() {
  if (state_) state_->timer.cancel();
}

void PipeDeadline::Set(Deadline at) {
  State& s = *state_;
  // Cancelling cannot recall a handler already queued as expired; the changed number makes it
  // return without raising.
  ++s.generation;
  s.timer.cancel();
  if (at == kNoDeadline) {
    s.raised = false;
    return;
  }
  if (Clock::now() >= at) {
    if (!s.raised) {
      s.raised = true;
      s.notify.NotifyAll();
    }
    return;
  }
  s.raised = false;
  s.timer.expires_at(at);
  s.timer.async_wait([weak = std::weak_ptr<State>(state_), gen = s.generation](const boost::system::error_code& ec) {
    auto st = weak.lock();
    if (ec || !st || st->generation != gen) return;
    st->raised = true;
    st->notify.NotifyAll();
  });
}

}  // namespace zentra::common::net::deadline
