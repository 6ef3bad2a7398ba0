#pragma once
// TCP Fast Open: a connection that dials on its first write and carries the
// written bytes in the SYN. The dial window is 5 s from creation; a read
// before the first write waits for the dial or the window's end.

#include <memory>
#include <string>

#include "common/net/contract/conn.h"
#include "component/dialer/socket_dial.h"

namespace zentra::component::dialer {

/// The read of a Fast Open connection whose dial never happened fails with it.
using common::net::ErrUnexpectedEOF;
inline constexpr std::chrono::seconds kTfoDialWindow{5};

/// A connection to `to` that dials with `d` (Fast Open on) on its first write.
/// Never fails; nothing is sent before that write.
common::net::ConnPtr DialTFO(const asio::any_io_executor& ex, SocketDialer d, std::string network, AddrPort to);

}  // namespace zentra::component::dialer
