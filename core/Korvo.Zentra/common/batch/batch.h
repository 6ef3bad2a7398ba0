#pragma once
// Starts keyed tasks, at most N at a time, and keeps each key's last outcome.
// The first failure is recorded and ends the batch's context.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/batch/wait_group.h"
#include "common/coro/asio.h"
#include "common/coro/semaphore.h"
#include "context/context.h"

namespace zentra::common::batch {

/// The first failing task's key and error.
struct BatchError {
  std::string key;
  Error err;
};

template <class T>
class Batch : public std::enable_shared_from_this<Batch<T>> {
 public:
  using Fn = std::function<Task<Result<T>>()>;
  using Option = std::function<void(Batch&)>;

  /// A batch running its tasks on `executor`, and its context (a child of
  /// `parent`), after applying the options in order.
  template <class... Opts>
  static std::pair<std::shared_ptr<Batch>, context::Context> New(asio::any_io_executor executor,
                                                                 const context::Context& parent, Opts&&... options) {
    auto [ctx, cancel] = context::WithCancel(parent);
    auto b = std::shared_ptr<Batch>(new Batch(std::move(executor), std::move(cancel)));
    (options(*b), ...);
    return {b, ctx};
  }

  /// At most `n` tasks run at once; the rest wait for a free token.
  void SetConcurrency(std::size_t n) { tokens_.emplace(n); }
  /// Keeps no outcomes (`Results` stays empty): a batch that lives for ever
  /// and runs tasks under keys from outside must not grow with every key.
  void DiscardResults() { keep_results_ = false; }

  /// Starts one task under `key`.
  void Go(std::string key, Fn fn) {
    running_.Add();
    asio::co_spawn(executor_, [self = this->shared_from_this(), key = std::move(key), fn = std::move(fn)]() -> Task<void> {
      if (self->tokens_) co_await self->tokens_->Acquire();
      Result<T> r = co_await fn();
      context::CancelFunc cancel;
      {
        std::lock_guard lock(self->mu_);
        if (!r.has_value() && !self->err_) {
          self->err_ = BatchError{key, r.error()};
          cancel = self->cancel_;
        }
        if (self->keep_results_) self->results_.insert_or_assign(key, std::move(r));
      }
      if (cancel) cancel();
      if (self->tokens_) self->tokens_->Release();
      self->running_.Done();
    }, asio::detached);
  }

  /// Waits for every started task.
  Task<void> Wait() { co_await running_.Wait(); }

  /// The first failure, if any.
  std::optional<BatchError> Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

  /// Each key's last outcome.
  std::map<std::string, Result<T>> Results() const {
    std::lock_guard lock(mu_);
    return results_;
  }

 private:
  Batch(asio::any_io_executor executor, context::CancelFunc cancel)
      : executor_(std::move(executor)), cancel_(std::move(cancel)) {}

  asio::any_io_executor executor_;
  context::CancelFunc cancel_;
  std::optional<coro::Semaphore> tokens_;
  WaitGroup running_;
  mutable std::mutex mu_;
  std::map<std::string, Result<T>> results_;
  bool keep_results_ = true;
  std::optional<BatchError> err_;
};

/// Option: at most `n` tasks at once.
inline auto WithConcurrencyNum(std::size_t n) {
  return [n](auto& b) { b.SetConcurrency(n); };
}

/// Option: keep no outcomes.
inline auto WithoutResults() {
  return [](auto& b) { b.DiscardResults(); };
}

}  // namespace zentra::common::batch
