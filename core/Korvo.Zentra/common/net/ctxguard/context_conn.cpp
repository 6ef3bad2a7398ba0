/*
 * Carries a context's end to a connection through a state shared by the guard and a callback: the
 * callback posts the close to the setup task's executor, and `Done` either withdraws the callback
 * or waits for that close before reporting the context's error.
 */
#include "common/net/ctxguard/context_conn.h"

#include <functional>

#include "common/coro/asio.h"
#include "common/net/deadline/signal.h"

namespace zentra::common::net {

struct ContextGuard::State {
  explicit State(context::Context c) : ctx(std::move(c)) {}
  context::Context ctx;
  std::function<bool()> stop;
  bool closed = false;
  deadline::Notifier on_closed;
};

Task<ContextGuard> SetupContextForConn(const context::Context& ctx, Conn& conn) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<ContextGuard::State>(ctx);
  // The context may end on another thread; the close goes to the connection's
  // own executor.
  state->stop = ctx.AfterFunc([ex, state_weak = std::weak_ptr<ContextGuard::State>(state), c = &conn] {
    asio::post(ex, [state_weak, c] {
      auto s = state_weak.lock();
      // With the guard gone the connection may be gone too, so the raw pointer is not touched.
      if (!s) return;
      (void)c->Close();
      // Set before the wake-up, since `Done` checks it again after each park.
      s->closed = true;
      s->on_closed.NotifyAll();
    });
  });
  co_return ContextGuard(std::move(state));
}

Task<void> ContextGuard::Done(std::optional<Error>* err) {
  State& s = *state_;
  if (s.stop()) co_return;  // withdrawn before it started
  if (!s.closed) {
    auto ex = co_await asio::this_coro::executor;
    deadline::Parker parker(ex, {&s.on_closed});
    while (!s.closed) co_await parker.Park();
  }
  if (auto ended = s.ctx.Err(); ended && err != nullptr) *err = *ended;
}

}  // namespace zentra::common::net
