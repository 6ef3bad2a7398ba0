#pragma once
// TLS listeners over a TCP listener: one that hands out server connections
// whose handshake runs at their first use, and one for HTTPS that completes
// each handshake itself, serves HTTP/2 on its own and hands every other
// connection to the caller's HTTP/1.1 loop.

#include <memory>

#include "common/net/socket/tcp_conn.h"
#include "component/tls/conn.h"
#include "component/tls/https.h"

namespace zentra::component::tls {

/// A listener of TLS server connections. It owns the listener it wraps.
class Listener {
 public:
  virtual ~Listener() = default;
  /// The next connection; once the wrapped listener failed or was closed,
  /// that failure every time (`ErrClosed` after `Close`).
  virtual Task<Result<std::unique_ptr<Conn>>> Accept() = 0;
  virtual common::net::Addr Addr() const = 0;
  /// Closes the wrapped listener; connections not yet handed out are closed.
  virtual Result<void> Close() = 0;
};
using ListenerPtr = std::unique_ptr<Listener>;

/// Accepted connections become `Server` connections with `config`; each
/// handshake runs at the connection's first use.
ListenerPtr NewListener(common::net::socket::TcpListener listener, Config config);

/// Each accepted connection completes its handshake in a task of its own,
/// within the server's handshake time-out. A client that chose "h2" is served
/// HTTP/2 right there and never handed out; every other connection comes out
/// of `Accept`, handshake done, for the caller to serve HTTP/1.1 on. A
/// connection whose handshake fails is closed. `config` should offer "h2"
/// and "http/1.1".
ListenerPtr NewListenerForHttps(common::net::socket::TcpListener listener, HttpServer server, Config config);

/// The HTTP/1.1 loop over an HTTPS listener: serves every connection it hands
/// out, each in a task of its own, until the listener fails.
Task<void> ServeHttps(Listener& listener, HttpServer server);

}  // namespace zentra::component::tls
