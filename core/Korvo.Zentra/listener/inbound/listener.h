#pragma once
// The construction shared by the HTTP, SOCKS and mixed listeners: the socket,
// the accept loop with the LAN gate and the skip-auth test, and the record
// the bookkeeping keeps.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "component/auth/auth.h"
#include "component/tls/config.h"
#include "constant/tunnel.h"
#include "listener/inbound/inbound.h"
#include "listener/reality/reality.h"

namespace zentra::listener::inbound {

/// How long a connection accepted by a proxy listener may take to finish its
/// handshake (SOCKS greeting and request, an HTTP head, the mixed port's
/// first byte) before it is closed: 30 s. Tests shorten it.
std::chrono::nanoseconds HandshakeTimeout();
void SetHandshakeTimeout(std::chrono::nanoseconds timeout);
/// Starts the handshake time-out on `c` (a deadline on both directions).
void StartHandshakeTimer(common::net::Conn& c);
/// Ends it: the handshake is done and the connection may idle.
void EndHandshakeTimer(common::net::Conn& c);

/// The settings of one proxy listener.
struct AuthServer {
  bool Enable = true;
  std::string Listen;
  component::auth::AuthStorePtr AuthStore;
  /// TLS server certificate and key (PEM text or a file path); TLS is on
  /// only when both are set.
  std::string Certificate, PrivateKey;
  /// "request", "require-any", "verify-if-given", "require-and-verify";
  /// anything else asks for no client certificate.
  std::string ClientAuthType;
  /// CA certificates for client certificates (PEM text or a file path).
  std::string ClientAuthCert;
  std::string EchKey;
  /// REALITY server settings; on when the private key is set.
  reality::Config RealityConfig;
};

/// The TLS server settings of `s`: the certificate pair, the client
/// certificate policy and its CA pool; none when no certificate is set.
Result<std::shared_ptr<const component::tls::Config>> ServerTLSConfig(const AuthServer& s);

/// What a listener runs for each accepted connection.
using ConnHandler =
    std::function<Task<void>(net::ConnPtr, constant::Tunnel&, component::auth::AuthStorePtr, AdditionsPtr)>;

class ProxyListener {
 public:
  ~ProxyListener() { Close(); }
  /// The bound address (the real port when 0 was asked for).
  std::string Address() const { return l_->Address(); }
  /// The address text it was created with.
  const std::string& RawAddress() const { return addr_; }
  void Close() { l_->Close(); }

 private:
  friend Result<std::unique_ptr<ProxyListener>> NewProxyListener(const AuthServer&, constant::Tunnel&, Additions,
                                                                   std::string, ConnHandler);
  TcpListenerPtr l_;
  std::string addr_;
};
using ProxyListenerPtr = std::unique_ptr<ProxyListener>;

/// Opens `settings.Listen` and serves it with `handler`, over TLS when a
/// certificate is set. Without additions the listener is a default one: its
/// records carry `default_name`, and like a listener on the default store it
/// applies the LAN gate and skip-auth list.
Result<ProxyListenerPtr> NewProxyListener(const AuthServer& settings, constant::Tunnel& tunnel, Additions additions,
                                          std::string default_name, ConnHandler handler);

}  // namespace zentra::listener::inbound
