#pragma once
// The carrier set-up of the stream protocol servers (vmess, vless, trojan):
// `Prepare` turns the carrier keys into TLS settings (certificate, client
// authentication) and the WebSocket and gRPC choices, refusing what cannot
// go with REALITY; `Listeners::Open` opens one TCP listener per address and
// serves each accepted connection through the carriers (TLS, then gRPC for
// HTTP/2 or a WebSocket upgrade) before the protocol's handler sees it.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/tls/config.h"
#include "constant/listener.h"
#include "listener/config/servers.h"
#include "listener/bridge/bridge.h"
#include "listener/inbound/inbound.h"
#include "listener/reality/reality.h"

namespace zentra::listener::stream {

namespace net = common::net;

using reality::ErrRealityCertificate;
using reality::ErrRealityClientAuth;

/// What the carrier keys came to.
struct Setup {
  /// Server TLS settings; null without a certificate.
  std::shared_ptr<const component::tls::Config> tls;
  /// Client-certificate mode (also set without a certificate).
  component::tls::ClientAuthType client_auth = component::tls::ClientAuthType::kNoClientCert;
  bool reality = false;
  /// The REALITY server every accepted connection goes through first.
  std::shared_ptr<const reality::Builder> reality_server;
  std::string ws_path;
  std::string grpc_service;
  /// Whether an address gets neither TLS nor REALITY.
  bool Plain() const { return !tls && !reality; }
};

/// Steps of the set-up before listening; REALITY's decoy is dialed through
/// `tunnel` (required when "reality-config" has a private key).
Result<Setup> Prepare(const config::Carriers& c, constant::Tunnel* tunnel = nullptr);

/// The bridge handler of a stream server of `type`. Without additions (the
/// classic path) its records carry `default_name` and empty special rules.
Result<bridge::ListenerHandlerPtr> NewHandler(constant::Tunnel& tunnel, constant::Type type,
                                              inbound::Additions additions, std::string default_name,
                                              const bridge::MuxOption& mux);

/// Handles one connection, carriers done, to its end.
using Handle = std::function<Task<void>(net::ConnPtr)>;

/// The address listeners of one server.
class Listeners {
 public:
  /// Opens every address of `listen` (split at ","), in order. `refuse_plain`
  /// (when set) is the error for an address that would serve plain TCP. A
  /// failure closes what was opened before it.
  static Result<std::unique_ptr<Listeners>> Open(const std::string& listen, Setup setup, Handle handle,
                                                 std::optional<Error> refuse_plain);
  ~Listeners();
  std::vector<net::Addr> AddrList() const;
  /// Closes every listener; connections being handled go on.
  Result<void> Close();

  struct State;

 private:
  Listeners() = default;
  std::shared_ptr<State> st_;
};

/// A running stream server: its address listeners and the record it runs
/// with, whose JSON text is its `Config`.
template <class Record>
class RecordListener final : public constant::MultiAddrListener {
 public:
  RecordListener(Record record, std::unique_ptr<Listeners> l) : record_(std::move(record)), l_(std::move(l)) {}
  std::vector<net::Addr> AddrList() const override { return l_->AddrList(); }
  Result<void> Close() override { return l_->Close(); }
  std::string Config() const override { return record_.String(); }

 private:
  Record record_;
  std::unique_ptr<Listeners> l_;
};

}  // namespace zentra::listener::stream
