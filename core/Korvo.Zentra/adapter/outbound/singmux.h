#pragma once
// The multiplexing wrapper: streams (and, unless only-tcp, UDP sessions) of
// any adapter go over a few multiplexed connections that the adapter dials
// to the multiplexer's reserved destination.

#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "common/structure/structure.h"

namespace zentra::transport::mux {
class Client;
}

namespace zentra::adapter::outbound {

/// "brutal-opts".
struct BrutalOption {
  bool Enabled = false;
  std::string Up;    ///< sending rate
  std::string Down;  ///< receiving rate
  static const common::structure::FieldTable<BrutalOption>& Fields();
};

/// The "smux" map of a proxy entry.
struct SingMuxOption {
  bool Enabled = false;
  std::string Protocol;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;
  bool OnlyTcp = false;
  BrutalOption BrutalOpts;
  static const common::structure::FieldTable<SingMuxOption>& Fields();
};

class SingMux final : public ProxyAdapter {
 public:
  SingMux(std::shared_ptr<ProxyAdapter> adapter, std::shared_ptr<transport::mux::Client> client, bool only_tcp);

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  bool SupportUDP() const override { return onlyTcp_ ? ProxyAdapter_->SupportUDP() : true; }
  bool SupportUOT() const override { return onlyTcp_ ? ProxyAdapter_->SupportUOT() : true; }
  constant::ProxyInfo GetProxyInfo() const override {
    auto info = ProxyAdapter_->GetProxyInfo();
    info.smux = true;
    return info;
  }
  /// Resets every multiplexed connection, then closes the wrapped adapter.
  Result<void> Close() override;

  // The wrapped adapter's own operations; a caller with its own dialer
  // reaches the adapter without the multiplexer.
  Task<Result<constant::ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                        const constant::Metadata& m) override {
    return ProxyAdapter_->DialContextWithDialer(ctx, dialer, m);
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                               const constant::Metadata& m) override {
    return ProxyAdapter_->ListenPacketWithDialer(ctx, dialer, m);
  }
  std::string Name() const override { return ProxyAdapter_->Name(); }
  std::string Addr() const override { return ProxyAdapter_->Addr(); }
  constant::AdapterType Type() const override { return ProxyAdapter_->Type(); }
  Result<nlohmann::json> MarshalJSON() const override;
  component::dialer::Options DialOptions() const override { return ProxyAdapter_->DialOptions(); }
  bool IsL3Protocol(const constant::Metadata& m) const override { return ProxyAdapter_->IsL3Protocol(m); }
  Task<Result<void>> ResolveUDP(const context::Context& ctx, constant::Metadata& m) override {
    return ProxyAdapter_->ResolveUDP(ctx, m);
  }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override {
    return ProxyAdapter_->Unwrap(m, touch);
  }
  Task<Result<common::net::ConnPtr>> StreamConnContext(const context::Context& ctx, common::net::ConnPtr stream,
                                                       const constant::Metadata& m) override {
    return ProxyAdapter_->StreamConnContext(ctx, std::move(stream), m);
  }
  constant::NetWork SupportWithDialer() const override { return ProxyAdapter_->SupportWithDialer(); }

  const std::shared_ptr<ProxyAdapter>& Wrapped() const { return ProxyAdapter_; }
  transport::mux::Client& MuxClient() { return *client_; }

 private:
  std::shared_ptr<ProxyAdapter> ProxyAdapter_;
  std::shared_ptr<transport::mux::Client> client_;
  bool onlyTcp_;
};

/// `adapter` behind the multiplexer that `option` describes; the
/// multiplexer's error ("unknown protocol: …") unchanged.
Result<std::shared_ptr<ProxyAdapter>> NewSingMux(const SingMuxOption& option, std::shared_ptr<ProxyAdapter> adapter);

}  // namespace zentra::adapter::outbound
