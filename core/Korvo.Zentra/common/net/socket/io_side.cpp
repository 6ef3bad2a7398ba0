#include "common/net/socket/io_side.h"

#include <boost/asio/error.hpp>

namespace zentra::common::net::socket {

void IoSide::Set(Deadline at) {
  state_->at = at;
  if (state_->pending) Arm();
}

void IoSide::Arm() {
  State* s = state_.get();
  if (s->armed) {
    s->timer.cancel();
    s->armed = false;
  }
  if (s->at == kNoDeadline) return;
  if (Clock::now() >= s->at) {
    if (s->pending) s->cancel.emit(asio::cancellation_type::terminal);
    return;
  }
  s->armed = true;
  s->timer.expires_at(s->at);
  s->timer.async_wait([weak = std::weak_ptr<State>(state_)](const boost::system::error_code& ec) {
    if (ec) return;
    auto st = weak.lock();
    if (st && st->pending && st->at != kNoDeadline && Clock::now() >= st->at)
      st->cancel.emit(asio::cancellation_type::terminal);
  });
}

Error IoSide::Map(const boost::system::error_code& ec, bool closed) const {
  if (closed) return ErrClosed;
  if (ec == asio::error::eof) return ErrEof;
  if (ec == asio::error::operation_aborted) return Passed() ? ErrDeadlineExceeded : ErrClosed;
  return Error::FromCode(ec);
}

}  // namespace zentra::common::net::socket
