#pragma once
// The wrapper of every adapter built from a proxy entry: it closes the
// adapter exactly once, when nothing references the wrapper any more (neither
// the configuration's tables nor a live connection) or when closed outright.

#include <memory>
#include <mutex>

#include "adapter/outbound/base.h"

namespace zentra::adapter::outbound {

class autoCloseProxyAdapter final : public ProxyAdapter {
 public:
  explicit autoCloseProxyAdapter(std::shared_ptr<ProxyAdapter> adapter) : ProxyAdapter_(std::move(adapter)) {}

  /// The four dial and listen operations hand out connections that keep this
  /// wrapper (and so the adapter) alive.
  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                        const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                               const constant::Metadata& m) override;
  /// Closes the adapter on the first call; every call returns that result.
  Result<void> Close() override;

  std::string Addr() const override { return ProxyAdapter_->Addr(); }
  bool IsL3Protocol(const constant::Metadata& m) const override { return ProxyAdapter_->IsL3Protocol(m); }
  Result<nlohmann::json> MarshalJSON() const override;
  std::string Name() const override { return ProxyAdapter_->Name(); }
  constant::ProxyInfo GetProxyInfo() const override { return ProxyAdapter_->GetProxyInfo(); }
  Task<Result<common::net::ConnPtr>> StreamConnContext(const context::Context& ctx, common::net::ConnPtr stream,
                                                       const constant::Metadata& m) override {
    return ProxyAdapter_->StreamConnContext(ctx, std::move(stream), m);
  }
  bool SupportUDP() const override { return ProxyAdapter_->SupportUDP(); }
  bool SupportUOT() const override { return ProxyAdapter_->SupportUOT(); }
  constant::NetWork SupportWithDialer() const override { return ProxyAdapter_->SupportWithDialer(); }
  constant::AdapterType Type() const override { return ProxyAdapter_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override {
    return ProxyAdapter_->Unwrap(m, touch);
  }
  component::dialer::Options DialOptions() const override { return ProxyAdapter_->DialOptions(); }
  Task<Result<void>> ResolveUDP(const context::Context& ctx, constant::Metadata& m) override {
    return ProxyAdapter_->ResolveUDP(ctx, m);
  }

  const std::shared_ptr<ProxyAdapter>& Wrapped() const { return ProxyAdapter_; }

 private:
  std::shared_ptr<ProxyAdapter> ProxyAdapter_;
  std::once_flag closeOnce_;
  Result<void> closeErr_;
};

/// `adapter` wrapped; the last release of the result closes it (once).
std::shared_ptr<autoCloseProxyAdapter> NewAutoCloseProxyAdapter(std::shared_ptr<ProxyAdapter> adapter);

}  // namespace zentra::adapter::outbound
