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

#include <type_traits>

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

/// `conn`, made on the owner of `owned`, for the calling context: itself on
/// the owner, else reached through the owner.
template <class T>
ConnPtr ForCaller(const coro::Owned<T>& owned, ConnPtr conn) {
  if (owned.OnOwner()) return conn;
  return NewOwnedConn(owned.Owner(), std::move(conn));
}
template <class T>
PacketConnPtr ForCaller(const coro::Owned<T>& owned, PacketConnPtr pc) {
  if (owned.OnOwner()) return pc;
  return NewOwnedPacketConn(owned.Owner(), std::move(pc));
}

/// Runs `open(object)` (a task of a stream or packet connection) on the
/// owner of `owned` and hands what it opened to the caller (`ForCaller`); a
/// packet connection that comes back empty fails "packetConn is nil".
template <class T, class F>
Task<coro::detail::CallResult<F, T>> OpenOnOwner(const coro::Owned<T>& owned, F open) {
  auto opening = owned.Call(std::move(open));
  auto c = co_await std::move(opening);
  if (!c) co_return Fail(c.error());
  if constexpr (std::is_same_v<std::decay_t<decltype(*c)>, PacketConnPtr>) {
    if (!*c) co_return Fail(Error("packetConn is nil"));
  }
  co_return ForCaller(owned, std::move(*c));
}

}  // namespace zentra::common::net
