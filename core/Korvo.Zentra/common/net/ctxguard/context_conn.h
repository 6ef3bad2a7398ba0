#pragma once
// Tying a connection to a context for the length of a handshake: when the
// context ends, the connection is closed, so that a handshake blocked on it
// returns at once.

#include <memory>
#include <optional>

#include "common/net/contract/conn.h"
#include "context/context.h"

namespace zentra::common::net {

/// Guards `conn` (which must outlive the guard's `Done`) while `ctx` runs. The
/// close runs on the executor of the calling task.
class ContextGuard {
 public:
  struct State;
  explicit ContextGuard(std::shared_ptr<State> s) : state_(std::move(s)) {}

  /// Ends the guard; call it once, when the guarded work is over, on every way
  /// out. When the context did not end in time nothing happens. Otherwise
  /// waits until the connection has been closed and, when `err` is given,
  /// replaces it with the context's error.
  Task<void> Done(std::optional<Error>* err);

 private:
  std::shared_ptr<State> state_;
};

/// Starts guarding `conn` on the calling task's executor; when `ctx` has
/// already ended, the connection is closed at once.
Task<ContextGuard> SetupContextForConn(const context::Context& ctx, Conn& conn);

}  // namespace zentra::common::net
