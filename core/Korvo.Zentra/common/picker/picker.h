#pragma once
// Races several attempts and keeps the first success; the race's context ends
// at that success (or its deadline), which tells the other attempts to stop.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/coro/asio.h"
#include "common/batch/wait_group.h"
#include "context/context.h"

namespace zentra::common::picker {

template <class T>
class Picker : public std::enable_shared_from_this<Picker<T>> {
 public:
  using Fn = std::function<Task<Result<T>>()>;

  /// A race whose context (returned beside it) ends `timeout` from now. The
  /// attempts run on `executor` and should watch that context.
  static std::pair<std::shared_ptr<Picker>, context::Context> WithTimeout(asio::any_io_executor executor,
                                                                          const context::Context& parent,
                                                                          context::Clock::duration timeout) {
    auto [ctx, cancel] = context::WithTimeout(executor, parent, timeout);
    auto p = std::shared_ptr<Picker>(new Picker(std::move(executor), std::move(cancel)));
    return {p, ctx};
  }

  /// Starts one attempt.
  void Go(Fn fn) {
    running_.Add();
    asio::co_spawn(executor_, [self = this->shared_from_this(), fn = std::move(fn)]() -> Task<void> {
      Result<T> r = co_await fn();
      {
        std::lock_guard lock(self->mu_);
        if (r.has_value()) {
          if (!self->result_) self->result_ = std::move(*r);
        } else if (!self->err_) {
          self->err_ = r.error();
        }
      }
      if (r.has_value()) self->Close();
      self->running_.Done();
    }, asio::detached);
  }

  /// Waits for every started attempt, ends the context, and returns the first
  /// success (none when every attempt failed; `Err` then tells why).
  Task<std::optional<T>> Wait() {
    co_await running_.Wait();
    Close();
    std::lock_guard lock(mu_);
    co_return result_;
  }

  /// The first failure, if any.
  std::optional<Error> Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

  /// Ends the race's context (also when leaving before `Wait`).
  void Close() {
    context::CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      cancel = std::exchange(cancel_, nullptr);
    }
    if (cancel) cancel();
  }

 private:
  Picker(asio::any_io_executor executor, context::CancelFunc cancel)
      : executor_(std::move(executor)), cancel_(std::move(cancel)) {}

  asio::any_io_executor executor_;
  mutable std::mutex mu_;
  context::CancelFunc cancel_;
  std::optional<T> result_;
  std::optional<Error> err_;
  batch::WaitGroup running_;
};

}  // namespace zentra::common::picker
