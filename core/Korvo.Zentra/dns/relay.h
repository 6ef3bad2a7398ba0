#pragma once
// DNS served in-process: one raw query turned into one raw answer by the local
// DNS server's handler chain (a server failure without one), and DNS over a
// stream connection, one length-prefixed query after another.

#include <functional>

#include "component/dnsrelay/dnsrelay.h"
#include "dns/msg/msg.h"

namespace zentra::dns {

/// The longest query a stream may carry; a longer length prefix ends that
/// stream.
inline constexpr std::size_t kMaxStreamQuery = 16384;

/// Answers one query (a handler chain, the local server).
using ServeFn = std::function<Task<Result<msg::Msg>>(const context::Context&, const msg::Msg&)>;

/// The packed answer `serve` gives to the raw `query`, with the query's reply
/// header and first question (a server failure when `serve` fails), cut to
/// `limit` bytes unless 0. A query that does not decode is an error.
Task<Result<msg::Bytes>> AnswerBytes(const context::Context& ctx, std::span<const std::byte> query, std::size_t limit,
                                     const ServeFn& serve);

/// Serves length-prefixed queries over `conn` with `serve`, each within 5 s.
/// A broken, idle (past `read_timeout`, unless 0) or oversized stream ends
/// quietly; a failure to serve or to write ends it with the error. The
/// caller closes `conn`.
Task<Result<void>> ServeStream(const context::Context& ctx, common::net::Conn& conn,
                               std::chrono::milliseconds read_timeout, ServeFn serve);

/// The relay the "dns" outbound and the TUN's DNS hijack go through.
component::dnsrelay::RelayPtr NewLocalRelay();

}  // namespace zentra::dns
