#pragma once
// Connections whose other end lives on another I/O context: a task on one
// context uses a stream or packet connection owned by another through the
// bridge (`common::coro::Owned`). Every call runs on the owner. A read fills,
// and a write sends from, the caller's own buffer in place while the caller
// waits, so nothing is copied on the way; a zero-copy read hands the pooled
// block the owner received into straight to the caller.
//
// Closing and the deadlines take effect on the owner in the order they were
// made, behind calls made before them from the same context; pending calls
// then fail as the connection's own would (`ErrClosed`, `ErrDeadlineExceeded`).

#include "common/coro/owned.h"
#include "common/net/contract/conn.h"
#include "common/net/packet/packet.h"

namespace zentra::common::net {

/// `conn`, which from now on lives on `owner`, for use from other contexts.
/// Its addresses are read now: make it before the connection is in use
/// elsewhere.
ConnPtr NewOwnedConn(asio::any_io_executor owner, ConnPtr conn);

/// `pc` (enhanced if it is not), which from now on lives on `owner`, for use
/// from other contexts.
packet::EnhancePacketConnPtr NewOwnedPacketConn(asio::any_io_executor owner, PacketConnPtr pc);

}  // namespace zentra::common::net
