#pragma once
// The engine's own Shadowsocks server: every method of the cipher registry
// (stream ciphers, "dummy", the AEAD ciphers under their upper-case and
// AEAD_ names) over TCP and UDP. A stream starts with its target in SOCKS
// form and goes to the bridge; each datagram goes to the tunnel on its own,
// its replies sealed back to the client with their source in front.
//
// The same serving code runs the AEAD service of the server inbound
// (listener/sing_shadowsocks), which adds a salt replay filter and keeps one
// UDP flow per client.
//
// Also here: the server record both take, and its JSON text.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "constant/listener.h"
#include "listener/bridge/bridge.h"
#include "transport/kcptun/config.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/shadowaead/replay.h"

namespace zentra::transport::kcptun {
class Server;
}

namespace zentra::listener::shadowsocks {

struct ShadowTLSUser {
  std::string Name, Password;
  static const common::structure::FieldTable<ShadowTLSUser>& Fields();
};
struct ShadowTLSHandshake {
  std::string Dest, Proxy;
  static const common::structure::FieldTable<ShadowTLSHandshake>& Fields();
};
/// The ShadowTLS layer's settings ("shadow-tls").
struct ShadowTLS {
  bool Enable = false;
  std::int64_t Version = 0;
  std::string Password;
  std::optional<std::vector<ShadowTLSUser>> Users;
  ShadowTLSHandshake Handshake;
  std::map<std::string, ShadowTLSHandshake> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
  static const common::structure::FieldTable<ShadowTLS>& Fields();
};
/// The kcptun carrier's settings ("kcp-tun"): the switch and the carrier's
/// own keys beside it.
struct KcpTun {
  bool Enable = false;
  transport::kcptun::Config Config;
  static const common::structure::FieldTable<KcpTun>& Fields();
};

/// What a Shadowsocks server starts from.
struct ShadowsocksServer {
  bool Enable = false;
  std::string Listen;  ///< host:port, joined by ","
  std::string Password;
  std::string Cipher;
  bool Udp = false;
  bridge::MuxOption MuxOption;
  shadowsocks::ShadowTLS ShadowTLS;
  shadowsocks::KcpTun KcpTun;
  static const common::structure::FieldTable<ShadowsocksServer>& Fields();
  /// The JSON text: "Enable", "Listen", "Password", "Cipher", "Udp",
  /// "mux-option", "shadow-tls", "kcp-tun".
  std::string String() const;
};

/// What a layer in front of the Shadowsocks one made of a stream: the inner
/// stream and the user it authenticated, or no stream when it served the
/// connection to its end itself.
struct Unwrapped {
  common::net::ConnPtr conn;
  std::string user;
};
using UnwrapFunc = std::function<Task<Result<Unwrapped>>(common::net::ConnPtr)>;

/// How the server inbound's AEAD service serves beside the plain listener.
struct ServeOptions {
  /// Refuses streams whose salt was seen before.
  std::shared_ptr<transport::shadowsocks::shadowaead::SaltFilter> salts;
  /// One UDP flow per client through the bridge, ended after this idle time;
  /// zero hands each datagram to the tunnel on its own.
  std::chrono::seconds udp_session_timeout{0};
  /// Streams come over kcptun on each address's UDP socket instead of a
  /// stream listener.
  std::shared_ptr<transport::kcptun::Server> kcptun;
  /// Runs on every stream before the Shadowsocks layer (ShadowTLS); UDP
  /// does not pass through it.
  UnwrapFunc unwrap;
};

class Listener final : public constant::MultiAddrListener {
 public:
  ~Listener() override;
  /// The stream listeners' addresses, then the UDP sockets'.
  std::vector<common::net::Addr> AddrList() const override;
  /// Closes every socket; the last error, if any.
  Result<void> Close() override;
  std::string Config() const override { return config_.String(); }

  struct State;

 private:
  friend Result<std::unique_ptr<Listener>> Serve(const ShadowsocksServer&, transport::shadowsocks::core::CipherPtr,
                                                 ServeOptions, constant::Tunnel&, inbound::Additions);
  Listener() = default;
  ShadowsocksServer config_;
  std::shared_ptr<State> state_;
};

/// The listener for `record`'s method (`PickCipher`; "cipher not supported"
/// for an unknown one). Without additions its records carry the in-name
/// "DEFAULT-SHADOWSOCKS". A failure on a later address closes what earlier
/// ones opened.
Result<std::unique_ptr<Listener>> New(const ShadowsocksServer& record, constant::Tunnel& tunnel,
                                      inbound::Additions additions);

/// Serves `record` with `cipher` (the shared machinery of both servers).
Result<std::unique_ptr<Listener>> Serve(const ShadowsocksServer& record, transport::shadowsocks::core::CipherPtr cipher,
                                        ServeOptions options, constant::Tunnel& tunnel, inbound::Additions additions);

}  // namespace zentra::listener::shadowsocks
