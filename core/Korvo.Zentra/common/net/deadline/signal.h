#pragma once
// Waiting on several conditions at once, on one executor: a task parks on the
// notifiers of everything it waits for, and re-checks its conditions each time
// one of them is notified.

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <vector>

#include "common/coro/asio.h"

namespace zentra::common::net::deadline {

class Parker;

/// Wakes every task parked on it.
class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  inline void NotifyAll();

 private:
  friend class Parker;
  std::vector<Parker*> parked_;
};

/// One waiting task's registration with the notifiers it watches.
class Parker {
 public:
  Parker(const asio::any_io_executor& ex, std::initializer_list<Notifier*> on) : timer_(ex), on_(on) {
    for (Notifier* n : on_) n->parked_.push_back(this);
  }
  ~Parker() {
    for (Notifier* n : on_) std::erase(n->parked_, this);
  }
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  /// Returns once a watched notifier was notified since the last `Park`.
  Task<void> Park() {
    if (!woken_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      co_await timer_.async_wait(kAwait);
    }
    woken_ = false;
  }
  void Wake() {
    woken_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::vector<Notifier*> on_;
  bool woken_ = false;
};

void Notifier::NotifyAll() {
  // A woken task may park again (or unregister) before this loop ends, so wake
  // a snapshot.
  if (parked_.empty()) return;
  auto snapshot = parked_;
  for (Parker* p : snapshot)
    if (std::find(parked_.begin(), parked_.end(), p) != parked_.end()) p->Wake();
}

}  // namespace zentra::common::net::deadline
