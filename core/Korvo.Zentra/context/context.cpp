#include "context/context.h"

#include <map>
#include <mutex>

#include <boost/system/error_code.hpp>

namespace zentra::context {

// One value of a context and the values of its ancestors after it.
struct ValueNode {
  const void* key;
  std::shared_ptr<void> value;
  std::shared_ptr<const ValueNode> next;
};

struct Context::State {
  std::mutex mu;
  // Set before the context is handed out and never changed after.
  std::shared_ptr<const ValueNode> values;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> actions;  // run once when ended
  std::uint64_t next_id = 1;
  bool never_ends = false;  // the background context
  std::function<void()> on_end;  // detaches from the parent, stops the timer
  // The executor of a deadline's timer not started yet: the timer starts
  // when something first waits for the end (an action, a child), so a
  // context that is only asked `Err`, or cancelled first, never has one.
  std::optional<asio::any_io_executor> timer_on;

  // Under `mu`: the deadline passed with no timer to notice it.
  bool Lapsed() const { return timer_on && !err && Clock::now() >= *deadline; }

  // Under `mu`: starts the deadline's timer, if it waits to be started.
  static void StartTimer(const std::shared_ptr<State>& s) {
    if (!s->timer_on) return;
    auto executor = std::move(*s->timer_on);
    s->timer_on.reset();
    auto timer = std::make_shared<asio::steady_timer>(executor, *s->deadline);
    std::weak_ptr<State> weak = s;
    timer->async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto c = weak.lock()) c->End(ErrDeadlineExceeded);
    });
    // The timer belongs to its executor's thread: cancel it there.
    s->on_end = [detach = std::move(s->on_end), timer, executor] {
      if (detach) detach();
      asio::post(executor, [timer] { timer->cancel(); });
    };
  }

  // Registers `fn` to run when `s` ends: its id, or 0 when `s` has ended
  // already (`fn` has then run, on this thread).
  static std::uint64_t AddAction(const std::shared_ptr<State>& s, std::function<void()> fn) {
    std::uint64_t id = 0;
    bool lapsed = false;
    {
      std::lock_guard lock(s->mu);
      lapsed = s->Lapsed();
      if (!s->err && !lapsed) {
        id = s->next_id++;
        s->actions.emplace(id, std::move(fn));
        StartTimer(s);
      }
    }
    if (lapsed) s->End(ErrDeadlineExceeded);
    if (id == 0) fn();
    return id;
  }

  // Withdraws the action `id` of the context `weak`, if both are still there:
  // whether it was withdrawn before it started.
  static bool RemoveAction(const std::weak_ptr<State>& weak, std::uint64_t id) {
    auto s = weak.lock();
    if (!s) return false;
    std::lock_guard lock(s->mu);
    return s->actions.erase(id) > 0;
  }

  // Ends the context with `e` unless it has ended already.
  void End(const Error& e) {
    std::map<std::uint64_t, std::function<void()>> run;
    std::function<void()> detach;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      run.swap(actions);
      detach = std::move(on_end);
    }
    for (auto& [id, fn] : run) fn();
    if (detach) detach();
  }
};

Context Context::Background() {
  static const auto root = [] {
    auto s = std::make_shared<State>();
    s->never_ends = true;
    return s;
  }();
  return Context(root);
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Error> Context::Err() const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->Lapsed()) return state_->err;
  }
  state_->End(ErrDeadlineExceeded);
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::function<bool()> Context::AfterFunc(std::function<void()> fn) const {
  const std::uint64_t id = State::AddAction(state_, std::move(fn));
  if (id == 0) return [] { return false; };
  return [weak = std::weak_ptr<State>(state_), id] { return State::RemoveAction(weak, id); };
}

Task<void> Context::Wait() const {
  if (Done()) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, Clock::time_point::max());
  auto stop = AfterFunc([executor, timer] { asio::post(executor, [timer] { timer->cancel(); }); });
  co_await timer->async_wait(kAwait);
  stop();
}

// A child of `parent`: it starts with the parent's deadline and ends when the
// parent ends. Ending the child withdraws it from the parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = std::make_shared<Context::State>();
  Context::State* p = parent.state_.get();
  child->values = p->values;
  {
    std::lock_guard lock(p->mu);
    child->deadline = p->deadline;
  }
  if (!p->never_ends) {
    std::weak_ptr<Context::State> weak = child;
    // The parent runs this only while it is alive, from its own End.
    const std::uint64_t id = Context::State::AddAction(parent.state_, [weak, p] {
      std::optional<Error> err;
      {
        std::lock_guard lock(p->mu);
        err = p->err;
      }
      if (auto c = weak.lock(); c && err) c->End(*err);
    });
    // Ending the child withdraws that action (none when the parent had ended).
    std::lock_guard lock(child->mu);
    if (id != 0 && !child->err) {
      child->on_end = [parent_state = std::weak_ptr<Context::State>(parent.state_), id] {
        Context::State::RemoveAction(parent_state, id);
      };
    }
  }
  return {Context(child), [child] { child->End(ErrCanceled); }};
}

std::pair<Context, CancelFunc> WithValue(const Context& parent, const void* key, std::shared_ptr<void> value) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx.state_->values = std::make_shared<const ValueNode>(ValueNode{key, std::move(value), ctx.state_->values});
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeoutValue(const asio::any_io_executor& executor, const Context& parent,
                                                Clock::duration timeout, const void* key, std::shared_ptr<void> value) {
  auto [ctx, cancel] = WithTimeout(executor, parent, timeout);
  // Not handed out yet: its values may still be set.
  ctx.state_->values = std::make_shared<const ValueNode>(ValueNode{key, std::move(value), ctx.state_->values});
  return {ctx, cancel};
}

std::shared_ptr<void> Context::Value(const void* key) const {
  for (const ValueNode* n = state_->values.get(); n != nullptr; n = n->next.get())
    if (n->key == key) return n->value;
  return nullptr;
}

std::pair<Context, CancelFunc> WithDeadline(const asio::any_io_executor& executor, const Context& parent,
                                            Clock::time_point at) {
  auto [ctx, cancel] = WithCancel(parent);
  auto s = ctx.state_;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return {ctx, cancel};
    if (s->deadline && *s->deadline <= at) return {ctx, cancel};  // the parent ends first
    s->deadline = at;
  }
  if (at <= Clock::now()) {
    s->End(ErrDeadlineExceeded);
    return {ctx, cancel};
  }
  std::lock_guard lock(s->mu);
  if (s->err) return {ctx, cancel};  // the parent ended meanwhile
  s->timer_on = executor;
  return {ctx, cancel};
}

}  // namespace zentra::context
