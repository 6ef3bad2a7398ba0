#include "common/net/socket/io_side.h"

#include <boost/asio/error.hpp>

namespace zentra::common::net::socket {

void IoSide::Set(Deadline at) {
  State* s = state_.get();
  const bool later = s->armed && at != kNoDeadline && s->at != kNoDeadline && at >= s->at;
  s->at = at;
  if (at == kNoDeadline && !s->pending && s->timer) {
    // Nothing waits and nothing will fire: the timer goes (a wait on it ends
    // as cancelled, which its handler ignores).
    s->timer.reset();
    s->armed = false;
    return;
  }
  // A deadline pushed further out (the common case: every datagram moves it)
  // leaves the armed timer alone; when it fires early it arms again.
  if (s->pending && !later) Arm();
}

void IoSide::Arm() {
  State* s = state_.get();
  if (!s->timer && s->at != kNoDeadline && Clock::now() < s->at)
    s->timer = std::make_unique<asio::steady_timer>(Executor());
  Arm(state_);
}

void IoSide::Arm(const std::shared_ptr<State>& state) {
  State* s = state.get();
  if (s->armed) {
    if (s->at != kNoDeadline && s->at >= s->fires && Clock::now() < s->at) return;
    s->timer->cancel();
    s->armed = false;
  }
  if (s->at == kNoDeadline) return;
  if (Clock::now() >= s->at) {
    if (s->pending) s->cancel.emit(asio::cancellation_type::terminal);
    return;
  }
  s->armed = true;
  s->fires = s->at;
  s->timer->expires_at(s->at);
  s->timer->async_wait([weak = std::weak_ptr<State>(state)](const boost::system::error_code& ec) {
    if (ec) return;
    auto st = weak.lock();
    if (!st) return;
    st->armed = false;
    if (!st->pending || st->at == kNoDeadline) return;
    if (Clock::now() >= st->at) {
      st->cancel.emit(asio::cancellation_type::terminal);
      return;
    }
    // The deadline moved out while the timer ran: wait on for it.
    Arm(st);
  });
}

Error IoSide::Map(const boost::system::error_code& ec, bool closed) const {
  if (closed) return ErrClosed;
  if (ec == asio::error::eof) return ErrEof;
  if (ec == asio::error::operation_aborted) return Passed() ? ErrDeadlineExceeded : ErrClosed;
  return Error::FromCode(ec);
}

}  // namespace zentra::common::net::socket
