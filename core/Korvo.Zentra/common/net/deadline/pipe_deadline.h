#pragma once
// The deadline signal of wrappers that enforce deadlines themselves: raised
// when the deadline set last has passed, lowered again by a later deadline or
// by clearing it.

#include <memory>

#include "common/coro/asio.h"
#include "common/net/contract/conn.h"
#include "common/net/deadline/signal.h"

namespace zentra::common::net::deadline {

class PipeDeadline {
 public:
  explicit PipeDeadline(const asio::any_io_executor& ex);
  PipeDeadline(PipeDeadline&&) = default;
  ~PipeDeadline();

  /// `kNoDeadline` lowers the signal; a future point lowers it and raises it
  /// then; a point now or past raises it at once.
  void Set(Deadline at);
  bool Raised() const { return state_->raised; }
  /// Notified whenever the signal is raised.
  Notifier& OnRaise() { return state_->notify; }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    Notifier notify;
    bool raised = false;
    unsigned generation = 0;  // tells a stale timer firing from the current one
  };
  std::shared_ptr<State> state_;
};

}  // namespace zentra::common::net::deadline
