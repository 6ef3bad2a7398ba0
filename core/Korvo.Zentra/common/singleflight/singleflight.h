#pragma once
// Suppresses duplicate calls per key: while a call for a key runs, further
// callers of that key wait for it and share its result. With `StoreResult` the
// finished result stays and serves every later caller until the key is
// forgotten, which makes the group a load-once cache.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/coro/asio.h"
#include "common/coro/semaphore.h"
#include "common/errors/error.h"

namespace zentra::common::singleflight {

/// What a caller gets: the call's result, and whether more than one caller
/// received it.
template <class T>
struct Shared {
  Result<T> result;
  bool shared = false;
};

template <class T>
class Group {
 public:
  using Fn = std::function<Task<Result<T>>()>;

  /// Keep finished results (set before first use).
  bool store_result = false;

  /// Runs `fn` unless a call for `key` is in flight (or, with `store_result`,
  /// finished), else waits for that call. A fault `fn` raises is raised again
  /// in the leading caller and in every joined one.
  Task<Shared<T>> Do(std::string key, Fn fn) {
    std::shared_ptr<Call> call;
    bool joined = false;
    {
      std::lock_guard lock(mu_);
      auto [it, inserted] = calls_.try_emplace(key);
      if (inserted) {
        it->second = std::make_shared<Call>();
      } else {
        ++it->second->dups;
        joined = true;
      }
      call = it->second;
    }
    if (joined) {
      co_await call->done.Acquire();
      call->done.Release();  // pass the signal on to the next waiter
      if (call->raised) std::rethrow_exception(call->raised);
      co_return Shared<T>{*call->value, true};
    }

    try {
      call->value.emplace(co_await fn());
    } catch (...) {
      call->raised = std::current_exception();
    }
    int dups = 0;
    {
      std::lock_guard lock(mu_);
      // A raised fault is never kept: the next caller tries again.
      if (!store_result || call->raised) {
        if (auto it = calls_.find(key); it != calls_.end() && it->second == call) calls_.erase(it);
      }
      dups = call->dups;
    }
    call->done.Release();
    if (call->raised) std::rethrow_exception(call->raised);
    co_return Shared<T>{*call->value, dups > 0};
  }

  /// Forgets the key: a call in progress finishes for its current waiters, and
  /// the next caller starts a new one.
  void Forget(const std::string& key) {
    std::lock_guard lock(mu_);
    calls_.erase(key);
  }

  /// Forgets every key.
  void Reset() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  struct Call {
    coro::Semaphore done{0};  // released once the call has finished
    std::optional<Result<T>> value;
    std::exception_ptr raised;
    int dups = 0;  // guarded by the group's mutex
  };

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace zentra::common::singleflight
