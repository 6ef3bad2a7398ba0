#pragma once
// Two connected in-memory stream connections with no buffer in between: a
// write completes as readers on the other end take its bytes. Each end honours
// read and write deadlines, reports closing to its peer, and offers a buffer
// read path with headroom. Both ends live on one executor.

#include <utility>

#include "common/coro/asio.h"
#include "common/net/conn.h"

namespace zentra::common::net::deadline {

/// Reads and writes on a closed pipe end, and writes to a closed peer.
inline const Error ErrClosedPipe{"io: read/write on closed pipe"};

/// The two ends: what one writes, the other reads.
std::pair<ConnPtr, ConnPtr> Pipe(const asio::any_io_executor& ex);

/// Whether `layer` is an end made by `Pipe`.
bool IsPipe(const Layer* layer);

}  // namespace zentra::common::net::deadline
