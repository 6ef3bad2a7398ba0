#pragma once
// The Hysteria2 server inbound: one Hysteria2 service over a UDP socket per
// listen address (one connection table for all of them), its streams and
// UDP sessions handed to the tunnel through the bridge as the user whose
// password authenticated the connection.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "constant/listener.h"
#include "listener/base/base.h"
#include "listener/bridge/bridge.h"
#include "listener/inbound/inbound.h"
#include "transport/hysteria2/server.h"

namespace zentra::listener::hysteria2 {

/// "hysteria2" items of the listeners list.
struct Hysteria2Option {
  base::BaseOption Base;
  std::map<std::string, std::string> Users;  ///< user name to password
  std::string Obfs;
  std::string ObfsPassword;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  int MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int CWND = 0;
  int UdpMTU = 0;
  bridge::MuxOption MuxOption;
  std::uint64_t InitialStreamReceiveWindow = 0;
  std::uint64_t MaxStreamReceiveWindow = 0;
  std::uint64_t InitialConnectionReceiveWindow = 0;
  std::uint64_t MaxConnectionReceiveWindow = 0;
  static const common::structure::FieldTable<Hysteria2Option>& Fields();
};

/// What the server starts from.
struct Hysteria2Server {
  bool Enable = false;
  std::string Listen;  ///< host:port, joined by ","
  std::map<std::string, std::string> Users;
  std::string Obfs;
  std::string ObfsPassword;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  int MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int CWND = 0;
  int UdpMTU = 0;
  bridge::MuxOption MuxOption;
  std::uint64_t InitialStreamReceiveWindow = 0;
  std::uint64_t MaxStreamReceiveWindow = 0;
  std::uint64_t InitialConnectionReceiveWindow = 0;
  std::uint64_t MaxConnectionReceiveWindow = 0;
  static const common::structure::FieldTable<Hysteria2Server>& Fields();
  /// The JSON text; empty values left out but for "enable", "listen",
  /// "certificate", "private-key" and "mux-option".
  std::string String() const;
};

class Listener final : public constant::MultiAddrListener {
 public:
  ~Listener() override;
  std::vector<common::net::Addr> AddrList() const override;
  Result<void> Close() override;
  std::string Config() const override { return config_.String(); }
  /// The service's settings (tests).
  const transport::hysteria2::ServiceConfig& ServiceForTest() const;

  struct State;

 private:
  friend Result<std::unique_ptr<Listener>> New(constant::Tunnel&, inbound::Additions, const Hysteria2Server&);
  Listener() = default;
  Hysteria2Server config_;
  std::shared_ptr<State> state_;
};

/// Starts the server for `record`. Without additions its records carry the
/// in-name "DEFAULT-HYSTERIA2".
Result<std::unique_ptr<Listener>> New(constant::Tunnel& tunnel, inbound::Additions additions,
                                      const Hysteria2Server& record);

/// The kind of a "hysteria2" item.
Result<constant::InboundListenerPtr> NewHysteria2(const Hysteria2Option& option);

}  // namespace zentra::listener::hysteria2
