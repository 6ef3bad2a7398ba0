/*
 * Supplies the default backoff and a wait that lasts the backoff's next duration or until the
 * context ends.
 */
#include "component/slowdown/slowdown.h"

#include <memory>

namespace zentra::component::slowdown {

using namespace std::chrono_literals;

SlowDown New() { return SlowDown(Backoff(2, true, 10ms, 1s)); }

Task<std::optional<Error>> SlowDown::Wait(const context::Context& ctx) {
  if (auto err = ctx.Err()) co_return err;
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, backoff_.Duration());
  // The shared pointer keeps the timer alive should the posted cancel run after `Wait` has
  // returned.
  auto stop = ctx.AfterFunc([executor, timer] { asio::post(executor, [timer] { timer->cancel(); }); });
  co_await timer->async_wait(kAwait);
  stop();
  co_return ctx.Err();
}

}  // namespace zentra::component::slowdown
