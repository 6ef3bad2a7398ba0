#pragma once
// Cancellation contexts: a context ends once, when it is cancelled, when its
// deadline passes or when its parent ends, and keeps the error that ended it.
// Tasks ask `Err`, await `Wait`, or register an action with `AfterFunc`.
// Handles are cheap to copy and safe to use from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/coro/asio.h"
#include "common/errors/error.h"

namespace zentra::context {

/// The error of a context that was cancelled.
inline const Error ErrCanceled{"context canceled"};
/// The error of a context whose deadline passed.
inline const Error ErrDeadlineExceeded{"context deadline exceeded"};

using Clock = std::chrono::steady_clock;

class Context {
 public:
  /// A context that never ends (the root of every other).
  static Context Background();

  /// The deadline of this context or the nearest of its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;
  /// Whether the context has ended.
  bool Done() const { return Err().has_value(); }
  /// The error that ended it (`ErrCanceled`, `ErrDeadlineExceeded`, or the
  /// parent's), or none while it runs.
  std::optional<Error> Err() const;
  /// Waits on the calling task's executor until the context ends.
  Task<void> Wait() const;

  /// Runs `fn` once, on the thread that ends the context (at once, on this
  /// thread, when it has already ended). Returns a stop function that
  /// withdraws `fn` and tells whether it was withdrawn before it started.
  std::function<bool()> AfterFunc(std::function<void()> fn) const;

  /// What `WithValue` put under `key` in this context or the nearest of its
  /// ancestors; null when none did.
  std::shared_ptr<void> Value(const void* key) const;

  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

/// A cancel function: ends the context with `ErrCanceled`; later calls do
/// nothing.
using CancelFunc = std::function<void()>;

/// A child of `parent` that ends with it or when its cancel function is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
/// A child that also ends with `ErrDeadlineExceeded` at `at`, timed on `executor`.
std::pair<Context, CancelFunc> WithDeadline(const asio::any_io_executor& executor, const Context& parent,
                                            Clock::time_point at);
/// A child of `parent` that also carries `value` under `key` (a value put
/// under the same key by an ancestor is hidden); the values are fixed once
/// the child is made. A key is the address of an object of the caller's.
std::pair<Context, CancelFunc> WithValue(const Context& parent, const void* key, std::shared_ptr<void> value);
inline std::pair<Context, CancelFunc> WithTimeout(const asio::any_io_executor& executor, const Context& parent,
                                                  Clock::duration timeout) {
  return WithDeadline(executor, parent, Clock::now() + timeout);
}
/// `WithTimeout` whose child also carries `value` under `key`, as `WithValue`
/// would add it: one context where `WithValue` under `WithTimeout` makes two.
std::pair<Context, CancelFunc> WithTimeoutValue(const asio::any_io_executor& executor, const Context& parent,
                                                Clock::duration timeout, const void* key, std::shared_ptr<void> value);

}  // namespace zentra::context
