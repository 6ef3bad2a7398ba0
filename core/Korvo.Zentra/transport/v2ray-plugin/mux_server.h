#pragma once
// The server half of the v2ray Mux framing (Mux.Cool), beside the plug-in's
// client half: one carried stream holds many sub-connections by session id,
// TCP streams and UDP sessions (XUDP ones with their global id and
// per-datagram addresses among them). Each new sub-connection goes to the
// handler with its destination; its data comes and goes as keep frames.

#include <functional>

#include "common/buf/socks_addr.h"
#include "common/net/contract/conn.h"

namespace zentra::transport::v2ray_plugin {

namespace net = common::net;
using net::Task;

struct MuxServerHandler {
  /// A TCP sub-connection to `to`, handled to its end.
  std::function<Task<void>(net::ConnPtr, common::buf::SocksAddr to)> stream;
  /// A UDP sub-session, first toward `to`; each datagram read names its own
  /// destination, each reply its source.
  std::function<Task<void>(net::PacketConnPtr, common::buf::SocksAddr to)> packet;
};

/// Serves the sub-connections of `stream` until it ends or fails.
Task<void> ServeMux(net::ConnPtr stream, MuxServerHandler handler);

}  // namespace zentra::transport::v2ray_plugin
