#pragma once
// Inside the QUIC package only: the GnuTLS sessions of connections and the
// certificate checks the engine's TLS settings ask for. Includes GnuTLS;
// no header outside this directory includes this one.

#include <gnutls/gnutls.h>

#include <memory>
#include <string>

#include "transport/quic/quic.h"

namespace zentra::transport::quic::crypto {

/// The server side's long-lived GnuTLS state of one listening transport:
/// credentials, the ticket key and the anti-replay window for 0-RTT.
class ServerContext {
 public:
  static Result<std::shared_ptr<ServerContext>> New(ServerTLSPtr tls, bool allow_0rtt);
  ~ServerContext();
  /// A session for one accepted connection; `ptr` goes to gnutls_session_set_ptr.
  Result<gnutls_session_t> NewSession(void* ptr);
  const ServerTLS& Settings() const { return *tls_; }

 private:
  ServerContext() = default;
  ServerTLSPtr tls_;
  bool allow_0rtt_ = false;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_datum_t ticket_key_{nullptr, 0};
  gnutls_anti_replay_t anti_replay_ = nullptr;
  struct Replay;
  std::unique_ptr<Replay> replay_;
};
using ServerContextPtr = std::shared_ptr<ServerContext>;

/// The client side's GnuTLS state of one connection.
struct ClientSession {
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  ~ClientSession();
};

/// A client session for `tls` (server name, ALPN, roots, checks, client
/// certificate); `ptr` goes to gnutls_session_set_ptr. `ticket` resumes.
/// Without `send_server_name` the hello carries no name (it is still checked).
Result<std::unique_ptr<ClientSession>> NewClientSession(const component::tls::Config& tls, void* ptr,
                                                        const std::string* ticket, bool send_server_name = true);

/// Checks the chain the peer of `session` sent as `tls` asks (roots, host
/// name, skip switch, then its own check): nothing, or the failure.
std::optional<Error> VerifyPeer(gnutls_session_t session, const component::tls::Config& tls, bool client);

/// GnuTLS's certificate hooks of a connection's session (in the transport):
/// they run `VerifyPeer` with the connection's settings.
int VerifyHookClient(gnutls_session_t session);
int VerifyHookServer(gnutls_session_t session);

/// The peer's chain, DER, leaf first.
component::tls::RawCerts PeerChain(gnutls_session_t session);

}  // namespace zentra::transport::quic::crypto
