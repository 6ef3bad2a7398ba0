#pragma once

// A cancel token shared by the requests of one operation: cancelling it ends
// every request bound to it.

#include <functional>
#include <memory>
#include <vector>

namespace app::common {

class CancelToken {
 public:
  CancelToken() : state_(std::make_shared<State>()) {}

  /// Cancels once; callbacks run on the first call, in the order they were added.
  void cancel() const {
    if (state_->cancelled) return;
    state_->cancelled = true;
    auto callbacks = std::move(state_->callbacks);
    for (auto& fn : callbacks) fn();
  }
  bool isCancelled() const { return state_->cancelled; }
  /// Runs `fn` when the token is cancelled (at once when it is already).
  void onCancel(std::function<void()> fn) const {
    if (state_->cancelled) {
      fn();
      return;
    }
    state_->callbacks.push_back(std::move(fn));
  }

 private:
  struct State {
    bool cancelled = false;
    std::vector<std::function<void()>> callbacks;
  };
  std::shared_ptr<State> state_;
};

}  // namespace app::common
