#pragma once
// The stream wrappers the client and the server half share, inside this
// package.

#include <functional>
#include <memory>

#include "common/coro/asio.h"
#include "transport/mux/mux.h"
#include "transport/smux/read_ahead.h"

namespace zentra::transport::mux {

/// UDP carried in a stream: length-prefixed packets, each with its address
/// when `addressed`, else all to and from `fixed`.
net::PacketConnPtr NewStreamPacketConn(net::ConnPtr stream, bool addressed, SocksAddr fixed);

/// `stream`, which lives on `owner`, for use from the calling context; with
/// `shared` its reads take held bytes here without a hop and its writes are
/// queued and handed over while the writer goes on.
net::ConnPtr NewFarStream(asio::any_io_executor owner, net::ConnPtr stream, std::shared_ptr<smux::SharedRead> shared);

/// `inner`, which runs `release` once when it is closed or destroyed (a
/// stream's place in what counts it).
net::ConnPtr NewReleasingStream(net::ConnPtr inner, std::move_only_function<void()> release);

}  // namespace zentra::transport::mux
