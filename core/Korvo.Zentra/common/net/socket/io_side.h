#pragma once
// The deadline of one direction of a socket: a timer that cancels the pending
// operation of that direction when the deadline passes. The timer is made
// only when an operation first waits under a deadline still ahead, and let go
// when the deadline is cleared: most sockets never wait under one.

#include <array>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/socket_base.hpp>

#include "common/coro/asio.h"
#include "common/net/contract/conn.h"

namespace zentra::common::net::socket {

class IoSide {
  struct State;

 public:
  /// A side whose timer runs on `ex`.
  explicit IoSide(const asio::any_io_executor& ex)
      : state_(std::make_shared<State>()), executor_(std::make_unique<asio::any_io_executor>(ex)) {}
  /// A side of `owner` (a socket, which outlives the side): its timer runs on
  /// the owner's executor.
  template <class IoObject>
    requires requires(IoObject& o) { o.get_executor(); }
  explicit IoSide(IoObject& owner) : IoSide(owner, std::make_shared<State>()) {}
  /// The two sides of `owner` with their states in one allocation: the read
  /// side is made with `Paired{}`, the write side from the read side.
  struct Paired {};
  template <class IoObject>
  IoSide(IoObject& owner, Paired) : IoSide(owner, NewPair()) {}
  template <class IoObject>
  IoSide(IoObject& owner, const IoSide& paired_read)
      : IoSide(owner, std::shared_ptr<State>(paired_read.state_, paired_read.state_.get() + 1)) {}
  IoSide(IoSide&&) = default;
  ~IoSide() {
    if (state_ && state_->timer) state_->timer->cancel();
  }

  /// Moves the deadline; a pending operation is cancelled when it passes.
  void Set(Deadline at);
  bool Passed() const { return state_->at != kNoDeadline && Clock::now() >= state_->at; }
  /// Whether a deadline is set (an operation would arm the timer).
  bool HasDeadline() const { return state_->at != kNoDeadline; }

  /// Marks an operation pending (arming the timer) for the life of the guard.
  /// The guard shares the state: an operation's frame can outlive its socket
  /// (the connection destroyed while the operation waits, the frame destroyed
  /// only when its context shuts down).
  struct Pending {
    explicit Pending(std::shared_ptr<State> s) : s_(std::move(s)) { s_->pending = true; }
    ~Pending() { s_->pending = false; }
    Pending(const Pending&) = delete;
    std::shared_ptr<State> s_;
  };
  Pending Begin() {
    Arm();
    return Pending(state_);
  }
  /// `Begin` for an operation whose completion handler calls `End`.
  void BeginDetached() {
    Arm();
    state_->pending = true;
  }
  void End() { state_->pending = false; }
  /// The cancellation slot of the pending operation (as `Token` binds it).
  asio::cancellation_slot Slot() { return state_->cancel.slot(); }
  /// The completion token for the pending operation: cancellable by the timer
  /// and by `Abort`.
  auto Token() { return asio::bind_cancellation_slot(state_->cancel.slot(), kAwait); }
  /// Cancels the pending operation now.
  void Abort() {
    if (state_->pending) state_->cancel.emit(asio::cancellation_type::terminal);
  }
  /// The error of an operation that ended with `ec`: closed, deadline, end of
  /// stream or the system's own.
  Error Map(const boost::system::error_code& ec, bool closed) const;

  /// Waits until `socket` is ready in this side's direction (`what`), failing
  /// as this side's reads and writes do. `closed` is read again after the wait.
  template <class Socket>
  Task<Result<void>> WaitReady(Socket& socket, asio::socket_base::wait_type what, const bool& closed) {
    if (closed) co_return Fail(ErrClosed);
    if (Passed()) co_return Fail(ErrDeadlineExceeded);
    auto pending = Begin();
    auto [ec] = co_await socket.async_wait(what, Token());
    if (ec) co_return Fail(Map(ec, closed));
    co_return Result<void>{};
  }

 private:
  struct State {
    std::unique_ptr<asio::steady_timer> timer;  // made at the first arming
    asio::cancellation_signal cancel;
    Deadline at = kNoDeadline;
    Deadline fires = kNoDeadline;  // when the armed timer goes off
    bool pending = false;
    bool armed = false;
  };
  template <class IoObject>
  IoSide(IoObject& owner, std::shared_ptr<State> state)
      : state_(std::move(state)), owner_(&owner), executor_of_([](void* o) -> asio::any_io_executor {
          return static_cast<IoObject*>(o)->get_executor();
        }) {}
  static std::shared_ptr<State> NewPair() {
    auto both = std::make_shared<std::array<State, 2>>();
    return std::shared_ptr<State>(both, both->data());
  }
  void Arm();
  static void Arm(const std::shared_ptr<State>& state);
  asio::any_io_executor Executor() const { return executor_ ? *executor_ : executor_of_(owner_); }

  std::shared_ptr<State> state_;
  // Where a timer gets its executor: the owner's, or one given.
  void* owner_ = nullptr;
  asio::any_io_executor (*executor_of_)(void*) = nullptr;
  std::unique_ptr<asio::any_io_executor> executor_;
};

/// Closes `socket` once: marks it closed, cancels the pending read and write
/// and closes the descriptor, answering the system's close error (if any).
/// `ErrClosed` when it was closed before.
template <class Socket>
Result<boost::system::error_code> CloseOnce(Socket& socket, bool& closed, IoSide& read, IoSide& write) {
  if (closed) return Fail(ErrClosed);
  closed = true;
  read.Abort();
  write.Abort();
  boost::system::error_code ec;
  socket.close(ec);
  return ec;
}

}  // namespace zentra::common::net::socket
