#pragma once
// Two connected in-memory stream connections with no buffer in between: a
// write completes as readers on the other end take its bytes. Each end honours
// read and write deadlines, reports closing to its peer, and offers a buffer
// read path with headroom. Both ends live on one executor.

#include <utility>

#include "common/coro/asio.h"
#include "common/net/contract/conn.h"

namespace zentra::common::net::deadline {

/// Reads and writes on a closed pipe end, and writes to a closed peer.
inline const Error ErrClosedPipe{"io: read/write on closed pipe"};

/// An end that can close with the reason its peer then sees: the peer's
/// reads and writes fail with that error instead of end of stream or a closed
/// pipe (the tunnel tells the engine's own requests why it could not connect).
class ClosesWithReason {
 public:
  virtual ~ClosesWithReason() = default;
  virtual void CloseWithReason(Error reason) = 0;
};

/// Closes the connection, with `reason` for the peer when a pipe end lies
/// beneath it.
void CloseWithReason(net::Conn& conn, Error reason);

/// The two ends: what one writes, the other reads.
std::pair<ConnPtr, ConnPtr> Pipe(const asio::any_io_executor& ex);

/// Whether `layer` is an end made by `Pipe`.
bool IsPipe(const Layer* layer);

}  // namespace zentra::common::net::deadline
