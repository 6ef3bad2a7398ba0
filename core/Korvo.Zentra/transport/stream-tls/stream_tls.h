#pragma once
// The TLS carrier: client TLS under a proxy protocol or another carrier, with
// a standard hello, a browser-shaped hello, or REALITY, each optionally with
// Encrypted Client Hello. `ClientHandshake` is the one handshake routine that
// the WebSocket and gun carriers share with it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/contract/conn.h"
#include "component/ech/ech.h"
#include "component/tls/conn.h"
#include "component/tls/fingerprint.h"
#include "component/tls/reality.h"
#include "context/context.h"

namespace zentra::transport::stream_tls {

namespace net = common::net;
namespace tls = component::tls;
using net::Task;

/// Encrypted Client Hello settings: how the ECH configuration list of a server
/// name is found and put into client settings.
using ECHConfig = component::ech::Config;
using ECHConfigPtr = component::ech::ConfigPtr;

/// A REALITY client: runs its handshake over `conn` with a browser hello.
class RealityClient {
 public:
  virtual ~RealityClient() = default;
  virtual Task<Result<net::ConnPtr>> Handshake(const context::Context& ctx, net::ConnPtr conn,
                                               const tls::Config& settings, const tls::ClientHelloID& hello) const = 0;
};
using RealityClientPtr = std::shared_ptr<const RealityClient>;

/// The REALITY client of our TLS core for one server's settings.
RealityClientPtr NewRealityClient(const tls::RealityConfig& cfg);

/// REALITY asked for without a browser hello.
inline const Error ErrRealityNeedsFingerprint{
    "REALITY is based on the browser-mimicking TLS client, please set a client-fingerprint"};

/// The settings of the TLS carrier.
struct TLSConfig {
  std::string Host;  ///< server name
  bool SkipCertVerify = false;
  std::string FingerPrint{};  ///< certificate pin (SHA-256, hexadecimal)
  std::string Certificate{};  ///< client certificate (PEM or path)
  std::string PrivateKey{};
  std::string ClientFingerprint{};  ///< browser hello; empty: the engine-wide default
  std::vector<std::string> NextProtos{};
  ECHConfigPtr ECH{};
  RealityClientPtr Reality{};
};

/// Runs the handshake of a TLS client or server connection, `ctx` closing it
/// when it ends first; a failed handshake closes the connection and is the
/// result.
Task<Result<net::ConnPtr>> FinishHandshake(const context::Context& ctx, std::unique_ptr<tls::Conn> conn);

/// How `ClientHandshake` shapes the hello beyond the settings.
struct HandshakeOptions {
  std::string_view client_fingerprint;
  const ECHConfig* ech = nullptr;
  const RealityClient* reality = nullptr;
  /// A browser hello offers "http/1.1" only (the WebSocket carrier).
  bool websocket = false;
};

/// Runs a client handshake over `conn` with completed `settings`: a browser
/// hello when the fingerprint names one (then REALITY when asked for), else
/// with ECH our core's plain hello, else OpenSSL's own hello. `ctx` bounds the
/// handshake. On failure `conn` is closed.
Task<Result<net::ConnPtr>> ClientHandshake(const context::Context& ctx, net::ConnPtr conn, tls::Config settings,
                                           const HandshakeOptions& options);

/// The TLS carrier over `conn`; the handshake is done when it returns. On
/// failure `conn` is closed.
Task<Result<net::ConnPtr>> StreamTLSConn(const context::Context& ctx, net::ConnPtr conn, const TLSConfig& cfg);

/// The ALPN protocol the TLS layer of `conn` settled on; empty when there is
/// none (no TLS layer, or a layer that does not say).
std::string NegotiatedProtocol(net::Conn& conn);

}  // namespace zentra::transport::stream_tls
