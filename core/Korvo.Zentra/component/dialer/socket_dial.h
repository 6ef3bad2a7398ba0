#pragma once
// The socket layer under the dialer: opening, preparing (controls, keep-alive,
// multipath TCP, Fast Open) and connecting one socket under a context.

#include <string>
#include <vector>

#include "component/dialer/dialer.h"
#include "component/keepalive/keepalive.h"

namespace zentra::component::dialer {

/// The prepared socket dialer of one dial.
struct SocketDialer {
  std::vector<Control> controls;  ///< run in order; the first error stops the dial
  keepalive::KeepAliveConfig keepAlive;
  bool mpTcp = false;
  bool fastOpen = false;  ///< connect sends nothing; the first write carries the SYN
  std::shared_ptr<ConnectWatcher> watcher;  ///< issues the stream socket's connect when set
};

/// Connects to `to` over "tcp*" or "udp*" (a connected datagram socket).
Task<Result<common::net::ConnPtr>> DialSocket(const context::Context& ctx, std::string network, AddrPort to,
                                              SocketDialer d);

/// Whether the kernel gave the last multipath request a multipath socket.
bool IsMultipath(int fd);

}  // namespace zentra::component::dialer
