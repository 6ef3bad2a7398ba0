#pragma once
// The TUIC server inbound: one UDP socket and one TUIC QUIC server per
// listen address, serving version 4 (tokens) and version 5 (UUID users);
// streams go through the bridge, UDP packets straight to the tunnel. The
// "tuic" kind of the listeners list and the classic "tuic-server" settings
// both start `New`.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "constant/listener.h"
#include "listener/base/base.h"
#include "listener/bridge/bridge.h"
#include "transport/tuic/server.h"

namespace zentra::listener::tuic {

/// What a TUIC server starts from.
struct TuicServer {
  bool Enable = false;
  std::string Listen;  ///< host:port, joined by ","
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  int MaxIdleTime = 0;
  int AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int MaxUdpRelayPacketSize = 0;
  int CWND = 0;
  bridge::MuxOption MuxOption;
  static const common::structure::FieldTable<TuicServer>& Fields();
  /// The JSON text (empty lists, maps, texts and zeros left out but for
  /// "enable", "listen", "certificate", "private-key", "ech-key" and
  /// "mux-option").
  std::string String() const;
};

/// "tuic" items of the listeners list.
struct TuicOption {
  base::BaseOption Base;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  int MaxIdleTime = 0;
  int AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int MaxUdpRelayPacketSize = 0;
  int CWND = 0;
  bridge::MuxOption MuxOption;
  static const common::structure::FieldTable<TuicOption>& Fields();
};

/// The kind of a "tuic" item; the list presets "bbr" as its controller.
Result<constant::InboundListenerPtr> NewTuic(const TuicOption& option);
TuicOption DefaultTuicOption();

/// The relay size and the largest datagram frame of a record's setting.
struct RelaySizes {
  int frame = 0;
  int relay = 0;
};
RelaySizes RelaySizesOf(int max_udp_relay_packet_size, bool tokens);

/// The server settings of `record` (callbacks aside).
Result<transport::tuic::ServerOption> ServerOptionOf(const TuicServer& record);

class Listener final : public constant::MultiAddrListener {
 public:
  ~Listener() override;
  std::vector<common::net::Addr> AddrList() const override;
  Result<void> Close() override;
  std::string Config() const override { return config_.String(); }

 private:
  friend Result<std::unique_ptr<Listener>> New(const TuicServer&, constant::Tunnel&, inbound::Additions);
  Listener() = default;
  bool closed_ = false;
  TuicServer config_;
  std::vector<common::net::Addr> addrs_;
  std::vector<transport::tuic::ServerPtr> servers_;
  /// One socket per address, each closed after its server.
  std::vector<std::shared_ptr<common::net::socket::UdpConn>> sockets_;
  std::vector<asio::any_io_executor> executors_;  ///< where each socket and server live
};

/// Starts the servers of `record`. Without additions its records carry the
/// in-name "DEFAULT-TUIC".
Result<std::unique_ptr<Listener>> New(const TuicServer& record, constant::Tunnel& tunnel,
                                      inbound::Additions additions);

/// The server record of the classic "tuic-server" settings.
TuicServer FromRaw(const zentra::config::RawTuicServer& raw);
/// The classic "tuic-server": started, kept (same settings), replaced or
/// closed (disabled) to match `raw`.
Result<void> ReCreate(const zentra::config::RawTuicServer& raw, constant::Tunnel& tunnel);
/// Closes the classic server.
void Stop();
/// The running classic server's JSON text, or empty.
std::string ClassicConfig();

}  // namespace zentra::listener::tuic
