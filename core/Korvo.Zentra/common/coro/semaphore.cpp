#include "common/coro/semaphore.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>

namespace zentra::common::coro {

Task<void> Semaphore::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (permits_ > 0) {
      --permits_;
      co_return;
    }
  }
  auto executor = co_await asio::this_coro::executor;
  // Named, not a temporary of the co_await: see Task in common/coro/asio.h.
  auto wait = [this, executor](auto handler) mutable {
        std::unique_lock lock(mu_);
        if (permits_ > 0) {  // released while we were suspending
          --permits_;
          lock.unlock();
          asio::post(executor, std::move(handler));
          return;
        }
        // std::function needs a copyable callable; the handler moves into a
        // shared holder that is resumed exactly once.
        auto holder = std::make_shared<decltype(handler)>(std::move(handler));
        waiters_.push_back([executor, holder]() mutable {
          asio::post(executor, [holder]() mutable { std::move (*holder)(); });
        });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(wait), asio::use_awaitable);
}

bool Semaphore::TryAcquire() {
  std::lock_guard lock(mu_);
  if (permits_ == 0) return false;
  --permits_;
  return true;
}

void Semaphore::Release() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      ++permits_;
      return;
    }
    wake = std::move(waiters_.front());
    waiters_.pop_front();
  }
  wake();  // the permit passes straight to the waiter
}

}  // namespace zentra::common::coro
