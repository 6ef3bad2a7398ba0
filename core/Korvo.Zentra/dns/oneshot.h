#pragma once
// A one-slot result that one task sets (or closes empty) and any number of
// tasks on any executors wait for, each within its own context.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <functional>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/coro/asio.h"
#include "context/context.h"

namespace zentra::dns {

template <class T>
class OneShot : public std::enable_shared_from_this<OneShot<T>> {
 public:
  /// Stores the value (a second value is dropped) and wakes every waiter.
  void Set(T v) {
    {
      std::lock_guard lock(mu_);
      if (value_ || closed_) return;
      value_.emplace(std::move(v));
      closed_ = true;
    }
    WakeAll();
  }
  /// Ends without a value (after a value: nothing changes).
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    WakeAll();
  }
  std::optional<T> TryGet() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  /// The value once it is there; none when it closed empty or `ctx` ended
  /// first (tell them apart by `ctx.Err()`).
  Task<std::optional<T>> Wait(const context::Context& ctx) {
    auto ex = co_await asio::this_coro::executor;
    // A one-slot channel keeps a wake-up that comes before the wait starts,
    // from any thread.
    using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto signal = std::make_shared<Signal>(ex, 1);
    auto wake = [signal] { (void)signal->try_send(boost::system::error_code{}); };
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return value_;
      waiters_.push_back(wake);
    }
    auto stop = ctx.AfterFunc(wake);
    (void)co_await signal->async_receive(kAwait);
    stop();
    std::lock_guard lock(mu_);
    co_return value_;
  }

 private:
  void WakeAll() {
    std::vector<std::function<void()>> w;
    {
      std::lock_guard lock(mu_);
      w.swap(waiters_);
    }
    for (auto& f : w) f();
  }

  mutable std::mutex mu_;
  std::optional<T> value_;
  bool closed_ = false;
  std::vector<std::function<void()>> waiters_;
};

}  // namespace zentra::dns
