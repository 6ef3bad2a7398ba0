#pragma once
// Runs one key-less function at a time and reuses its result (errors too) for
// a fixed period.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/coro/asio.h"
#include "common/coro/semaphore.h"
#include "common/errors/error.h"

namespace zentra::common::singledo {

template <class T>
class Single {
 public:
  using Clock = std::chrono::steady_clock;
  using Fn = std::function<Task<Result<T>>()>;

  /// `now` replaces the steady clock (for tests).
  explicit Single(Clock::duration wait, std::function<Clock::time_point()> now = {})
      : wait_(wait), now_(std::move(now)) {}

  /// The stored result when it is younger than the period, or the running
  /// call's result, or the result of running `fn` now. `shared` is true unless
  /// this caller ran `fn`. A fault `fn` raises goes to every caller of that run.
  Task<std::pair<Result<T>, bool>> Do(Fn fn) {
    std::shared_ptr<Call> call;
    bool joined = false;
    {
      std::lock_guard lock(mu_);
      if (result_ && Now() - result_->at < wait_) co_return std::pair{result_->value, true};
      result_.reset();
      joined = call_ != nullptr;
      if (!joined) call_ = std::make_shared<Call>();
      call = call_;
    }
    if (joined) {
      co_await call->done.Acquire();
      call->done.Release();
      if (call->raised) std::rethrow_exception(call->raised);
      co_return std::pair{*call->value, true};
    }
    try {
      call->value.emplace(co_await fn());
    } catch (...) {
      call->raised = std::current_exception();
    }
    {
      std::lock_guard lock(mu_);
      if (call_ == call) {  // no Reset came in between
        call_.reset();
        if (!call->raised) result_ = Stored{*call->value, Now()};
      }
    }
    call->done.Release();
    if (call->raised) std::rethrow_exception(call->raised);
    co_return std::pair{*call->value, false};
  }

  /// Drops the running call's slot and the stored result: the next `Do` runs.
  void Reset() {
    std::lock_guard lock(mu_);
    call_.reset();
    result_.reset();
  }

 private:
  struct Call {
    coro::Semaphore done{0};
    std::optional<Result<T>> value;
    std::exception_ptr raised;
  };
  struct Stored {
    Result<T> value;
    Clock::time_point at;
  };
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  const Clock::duration wait_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::shared_ptr<Call> call_;
  std::optional<Stored> result_;
};

}  // namespace zentra::common::singledo
