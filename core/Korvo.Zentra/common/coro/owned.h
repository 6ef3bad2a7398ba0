#pragma once
// The one way across I/O contexts: an object that lives on one executor (its
// owner) is reached from tasks on other executors only through `Owned<T>`.
//
//   auto n = co_await session.Call([](Session& s) { return s.Streams(); });
//
// `Call` runs the callable on the owner's executor and resumes the caller on
// its own executor with the result. A caller that already runs on the owner
// calls straight through, without a hop. The callable may return nothing, a
// value, a `Result`, or a task of one of those; a task runs to its end on the
// owner, and what it refers to must live until then.
//
// The owner is a single-threaded executor (an engine I/O context or a strand).
// Closing the bridge, or the owner's context being destroyed, fails every call
// that has not started with `ErrOwnerGone`; a caller never hangs on an owner
// that is no longer there and never reaches the object once the bridge is
// closed. Cancelling the awaiting task (Asio cancellation) fails a call that
// has not started with `ErrCallCanceled` at once; a call that has started gets
// the cancellation on the owner and finishes there first.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "common/coro/asio.h"
#include "common/errors/error.h"

namespace zentra::common::coro {

/// The owner closed the bridge or its context is gone.
inline const Error ErrOwnerGone{"owner is gone"};
/// The calling task was cancelled before the call started on the owner.
inline const Error ErrCallCanceled{"call canceled"};

/// Whether the calling thread runs `ex` now, so that its work may run in
/// place. Only single-threaded kinds (an io_context's executor, a strand) can
/// answer yes; any other executor always gets a hop.
bool RunningIn(const asio::any_io_executor& ex);

namespace detail {

template <class R>
struct CallValue {
  using type = R;
};
template <class X>
struct CallValue<Result<X>> {
  using type = X;
};
template <class X>
struct CallValue<asio::awaitable<X>> : CallValue<X> {};

template <class R>
inline constexpr bool kIsTask = false;
template <class X>
inline constexpr bool kIsTask<asio::awaitable<X>> = true;

/// What `Call(f)` gives for an object of type T.
template <class F, class T>
using CallResult = Result<typename CallValue<std::invoke_result_t<F&, T&>>::type>;

template <class Out, class R>
Out ToResult(R&& r) {
  if constexpr (std::is_same_v<std::decay_t<R>, Out>) {
    return std::forward<R>(r);
  } else {
    return Out(std::forward<R>(r));
  }
}

// `f(obj)` of a callable that returns no task.
template <class F, class T>
CallResult<F, T> CallSync(F& f, T& obj) {
  using Out = CallResult<F, T>;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, T&>>) {
      f(obj);
      return Out{};
    } else {
      return ToResult<Out>(f(obj));
    }
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

// `co_await f(obj)` of a callable that returns a task.
template <class F, class T>
Task<CallResult<F, T>> CallTask(F& f, T& obj) {
  using Out = CallResult<F, T>;
  std::optional<Out> out;
  try {
    auto work = f(obj);
    if constexpr (std::is_same_v<decltype(work), Task<void>>) {
      co_await std::move(work);
      out.emplace();
    } else {
      out.emplace(ToResult<Out>(co_await std::move(work)));
    }
  } catch (const std::exception& e) {
    out.emplace(Fail(Error(e.what())));
  }
  co_return std::move(*out);
}

class Registry;

// A call on its way: queued for the owner, then running there, then done. The
// phase moves forward only, under `mu_`; whoever moves it to done resumes the
// caller, exactly once.
class PendingCore : public std::enable_shared_from_this<PendingCore> {
 public:
  PendingCore(std::shared_ptr<Registry> registry, asio::any_io_executor owner)
      : registry_(std::move(registry)), owner_(std::move(owner)) {}
  virtual ~PendingCore();
  /// Fails the call with `e` unless it has started or is done.
  void FailQueued(const Error& e);
  /// Moves the call from queued to running on the owner; false when it was
  /// failed or cancelled first.
  bool Start();
  /// The caller's cancellation: fails a queued call, hands it to a running one.
  void Cancel(asio::cancellation_type type);

  /// The running task's cancellation, used on the owner only.
  asio::cancellation_signal signal;
  /// Set on the owner when the running task has ended.
  bool ended = false;

 protected:
  /// Moves the call to done; false when it was done already.
  bool Finish();
  /// Resumes the caller with the failure `e`.
  virtual void ResumeFailed(const Error& e) = 0;

 private:
  friend class Registry;
  enum Phase { kQueued, kRunning, kDone };
  std::mutex mu_;
  Phase phase_ = kQueued;
  std::shared_ptr<Registry> registry_;
  asio::any_io_executor owner_;
  PendingCore* prev_ = nullptr;
  PendingCore* next_ = nullptr;
  bool listed_ = false;
};

// The calls queued on one bridge and not yet started, so that closing can fail
// them at once, whatever the owner's context is doing.
class Registry {
 public:
  /// Adds a queued call; false once closed.
  bool Enlist(PendingCore* p);
  void Delist(PendingCore* p);
  /// Closes and fails every queued call with `ErrOwnerGone`.
  void Close();
  bool Closed();

 private:
  std::mutex mu_;
  bool closed_ = false;
  PendingCore* head_ = nullptr;
};

template <class Out, class H>
class Pending final : public PendingCore {
 public:
  Pending(std::shared_ptr<Registry> registry, asio::any_io_executor owner, asio::any_io_executor caller, H handler)
      : PendingCore(std::move(registry), std::move(owner)), caller_(std::move(caller)), handler_(std::move(handler)) {}

  /// Resumes the caller with `r` unless the call is done already.
  void Complete(Out r) {
    if (Finish()) Deliver(std::move(r));
  }
  asio::cancellation_slot slot;

 private:
  void ResumeFailed(const Error& e) override { Deliver(Out(Fail(e))); }
  // On the caller's executor: the cancellation hook goes first, then the
  // caller resumes.
  void Deliver(Out r) {
    asio::post(caller_, [h = std::move(*handler_), r = std::move(r), s = slot]() mutable {
      if (s.is_connected()) s.clear();
      std::move(h)(std::move(r));
    });
    handler_.reset();
  }
  asio::any_io_executor caller_;
  std::optional<H> handler_;
};

struct CancelHook {
  std::weak_ptr<PendingCore> pending;
  void operator()(asio::cancellation_type type) {
    if (auto p = pending.lock()) p->Cancel(type);
  }
};

template <class T>
struct OwnedState {
  OwnedState(asio::any_io_executor ex, std::shared_ptr<T> obj)
      : owner(std::move(ex)), registry(std::make_shared<Registry>()), object(std::move(obj)) {}
  std::shared_ptr<T> Object() {
    std::lock_guard lock(mu);
    return object;
  }
  std::shared_ptr<T> Take() {
    std::lock_guard lock(mu);
    return std::move(object);
  }
  const asio::any_io_executor owner;
  const std::shared_ptr<Registry> registry;
  std::mutex mu;
  std::shared_ptr<T> object;
};

// The running task of a call on the owner. When the owner's context is
// destroyed with the task suspended, the frame goes and the guard fails the
// call instead of leaving the caller waiting.
template <class P, class T, class F>
Task<void> RunOnOwner(std::shared_ptr<P> p, std::shared_ptr<T> obj, F f) {
  struct Guard {
    P* p;
    ~Guard() {
      p->ended = true;
      p->Complete(Fail(ErrOwnerGone));  // nothing when it completed
    }
  } guard{p.get()};
  auto work = CallTask(f, *obj);
  p->Complete(co_await std::move(work));
}

// The completion of a running call's task on the owner. The spawned task
// clears its cancellation slot, which lives in the pending call, only after
// this runs: the call is kept until a later turn of the owner.
template <class P>
struct KeepPending {
  std::shared_ptr<P> p;
  asio::any_io_executor owner;
  void operator()(std::exception_ptr) {
    asio::post(owner, [keep = std::move(p)] {});
  }
};

// The work posted to the owner for one call. Destroyed unrun (the owner's
// context went), it fails the call.
template <class P, class T, class F>
struct Job {
  std::shared_ptr<P> p;
  std::shared_ptr<OwnedState<T>> st;
  F f;
  Job(std::shared_ptr<P> pending, std::shared_ptr<OwnedState<T>> state, F fn)
      : p(std::move(pending)), st(std::move(state)), f(std::move(fn)) {}
  Job(Job&&) = default;
  ~Job() {
    if (p) p->FailQueued(ErrOwnerGone);
  }
  void operator()() {
    auto pending = std::move(p);
    auto obj = st->Object();
    if (!obj) {
      pending->FailQueued(ErrOwnerGone);
      return;
    }
    if (!pending->Start()) return;
    if constexpr (kIsTask<std::invoke_result_t<F&, T&>>) {
      auto slot = pending->signal.slot();
      asio::co_spawn(st->owner, RunOnOwner(pending, std::move(obj), std::move(f)),
                     asio::bind_cancellation_slot(slot, KeepPending<P>{pending, st->owner}));
    } else {
      pending->ended = true;
      pending->Complete(CallSync(f, *obj));
    }
  }
};

template <class T, class F>
Task<CallResult<F, T>> CallOn(std::shared_ptr<OwnedState<T>> st, F f) {
  using Out = CallResult<F, T>;
  if (!st) co_return Fail(ErrOwnerGone);
  if (RunningIn(st->owner)) {
    auto obj = st->Object();
    if (!obj) co_return Fail(ErrOwnerGone);
    if constexpr (kIsTask<std::invoke_result_t<F&, T&>>) {
      auto work = CallTask(f, *obj);
      co_return co_await std::move(work);
    } else {
      co_return CallSync(f, *obj);
    }
  }
  auto caller = co_await asio::this_coro::executor;
  auto initiate = [st, caller, f = std::move(f)](auto handler) mutable {
    using P = Pending<Out, decltype(handler)>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto p = std::make_shared<P>(st->registry, st->owner, caller, std::move(handler));
    if (!st->registry->Enlist(p.get())) {
      p->FailQueued(ErrOwnerGone);
      return;
    }
    if (slot.is_connected()) {
      p->slot = slot;
      slot.template emplace<CancelHook>(CancelHook{p});
    }
    asio::post(st->owner, Job<P, T, F>(p, st, std::move(f)));
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(std::move(initiate), asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace detail

/// A handle to an object of type T that lives on one owner executor. Copies
/// share the object; closing one closes them all.
template <class T>
class Owned {
 public:
  Owned() = default;
  /// From now on `object` is reached only on `owner`.
  Owned(asio::any_io_executor owner, std::shared_ptr<T> object)
      : state_(std::make_shared<detail::OwnedState<T>>(std::move(owner), std::move(object))) {}

  /// Whether this handle names an object (closed or not).
  explicit operator bool() const { return state_ != nullptr; }
  const asio::any_io_executor& Owner() const { return state_->owner; }
  /// Whether the calling thread is the owner's.
  bool OnOwner() const { return state_ && RunningIn(state_->owner); }
  bool Closed() const { return !state_ || state_->registry->Closed(); }

  /// Runs `f(object)` on the owner and gives its result to the caller on the
  /// caller's executor; `ErrOwnerGone` once the bridge is closed. The task
  /// holds what it needs: the handle may go before it is awaited.
  template <class F>
  Task<detail::CallResult<F, T>> Call(F f) const {
    return detail::CallOn<T, F>(state_, std::move(f));
  }

  /// Runs `f(object)` on the owner without waiting: at once when called there,
  /// else queued behind earlier calls from this thread. What is posted before
  /// `Close` still runs (it holds the object); nothing posted after it does.
  template <class F>
  void Post(F f) const {
    auto st = state_;
    if (!st) return;
    auto obj = st->Object();
    if (!obj) return;
    if (RunningIn(st->owner)) {
      f(*obj);
      return;
    }
    asio::post(st->owner, [obj = std::move(obj), f = std::move(f)]() mutable { f(*obj); });
  }

  /// Closes the bridge: calls that have not started fail with `ErrOwnerGone`,
  /// as do later ones; the object is released on the owner (calls running
  /// there keep it until they end). Any thread may close.
  void Close() const {
    auto st = state_;
    if (!st) return;
    st->registry->Close();
    auto obj = st->Take();
    if (obj && !RunningIn(st->owner)) asio::post(st->owner, [o = std::move(obj)] {});
  }

 private:
  std::shared_ptr<detail::OwnedState<T>> state_;
};

/// `Owned<T>` of a new object made from `args`, owned by `owner`.
template <class T, class... Args>
Owned<T> MakeOwned(asio::any_io_executor owner, Args&&... args) {
  return Owned<T>(std::move(owner), std::make_shared<T>(std::forward<Args>(args)...));
}

}  // namespace zentra::common::coro
