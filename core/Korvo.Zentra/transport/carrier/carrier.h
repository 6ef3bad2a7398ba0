#pragma once
// The carriers a proxy protocol runs over, by network name: "tls", "ws",
// "h2", "grpc" and "http" (HTTP obfuscation). Each has a client half, which
// wraps a dialed stream, and a server half, which wraps an accepted one; a
// network whose server side is not built yet has an empty server half.
//
// An adapter fills `ClientSettings` from its own keys and calls `Client` with
// the network it chose; a server inbound fills `ServerSettings` and calls
// `Server`. Adding a carrier: its package under transport/ and one line in
// `Carriers()` (carrier.cpp).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/contract/conn.h"
#include "component/tls/config.h"
#include "context/context.h"
#include "transport/gun/gun.h"
#include "transport/h2/h2.h"
#include "transport/http-obfs/http_obfs.h"
#include "transport/stream-tls/stream_tls.h"
#include "transport/ws/websocket.h"

namespace zentra::transport::carrier {

namespace net = common::net;
using net::Task;

/// What the client halves read; each half reads only its own fields.
struct ClientSettings {
  /// TLS on the dialed stream, under "h2" and "http" and as "tls" itself;
  /// none: no TLS step. "h2" offers only "h2" whatever the list says.
  std::optional<stream_tls::TLSConfig> TLS;
  ws::WebsocketConfig WS;                               ///< "ws" (its own TLS inside)
  h2::H2Config H2;                                      ///< "h2"
  std::shared_ptr<const component::tls::Config> GunTLS;  ///< "grpc"; null: cleartext HTTP/2
  gun::Config Gun;                                      ///< "grpc"
  stream_tls::ECHConfigPtr GunECH;                      ///< "grpc" with TLS
  stream_tls::RealityClientPtr GunReality;              ///< "grpc" with TLS
  std::shared_ptr<http_obfs::HTTPConfig> HTTP;          ///< "http"
};

/// What the server halves read.
struct ServerSettings {
  /// TLS on the accepted stream ("tls"); null: none.
  std::shared_ptr<const component::tls::Config> TLS;
  /// "ws": the request path the upgrade must ask for (a router pattern:
  /// the exact path, or the whole subtree for a path ending in "/"); empty:
  /// any. Another path is answered 404.
  std::string Path;
};

/// The request router's matching: `target` (its query ignored) is `pattern`,
/// or lies below it when `pattern` ends in "/". An empty pattern matches all.
bool PathMatches(std::string_view pattern, std::string_view target);

using ClientHalf = std::function<Task<Result<net::ConnPtr>>(const context::Context&, net::ConnPtr, ClientSettings&)>;
using ServerHalf =
    std::function<Task<Result<net::ConnPtr>>(const context::Context&, net::ConnPtr, const ServerSettings&)>;

struct Carrier {
  ClientHalf client;
  ServerHalf server;  ///< empty until the server side of the network exists
};

/// The carrier of `network`; null for a network no carrier serves.
const Carrier* Find(std::string_view network);
/// The registered network names in ascending order.
std::vector<std::string> Networks();

/// Wraps the dialed `conn` in the carrier of `network`; `conn` is closed on
/// failure. An unknown network fails with "unknown carrier network: %s".
Task<Result<net::ConnPtr>> Client(std::string_view network, const context::Context& ctx, net::ConnPtr conn,
                                  ClientSettings& settings);
/// Wraps the accepted `conn` in the carrier of `network`; `conn` is closed on
/// failure. A network without a server half fails with "%s carrier has no
/// server side".
Task<Result<net::ConnPtr>> Server(std::string_view network, const context::Context& ctx, net::ConnPtr conn,
                                  const ServerSettings& settings);

}  // namespace zentra::transport::carrier
