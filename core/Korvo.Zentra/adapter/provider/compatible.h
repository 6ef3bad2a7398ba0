#pragma once
// The compatible provider: a fixed list of proxies made by code, one per group
// over the group's own "proxies" and the "default" list under GLOBAL.

#include <memory>
#include <string>
#include <vector>

#include "adapter/provider/healthcheck.h"
#include "constant/provider/interface.h"

namespace zentra::adapter::provider {

class CompatibleProvider final : public constant::provider::ProxyProvider {
 public:
  CompatibleProvider(std::string name, std::vector<constant::ProxyPtr> proxies, HealthCheckPtr hc)
      : name_(std::move(name)), proxies_(std::move(proxies)), hc_(std::move(hc)) {}
  ~CompatibleProvider() override { hc_->Close(); }

  /// Starts the timed checks when the health check has an interval.
  Task<Result<void>> Initial() override;
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  Task<Result<void>> Update() override { co_return Result<void>{}; }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::Compatible;
  }
  std::size_t Count() const override { return proxies_.size(); }
  Task<void> HealthCheck() override { return hc_->Check(); }
  std::string HealthCheckURL() const override { return hc_->URL(); }
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(std::string url, constant::ExpectedStatus expected, std::string filter,
                               std::uint32_t interval) override {
    hc_->RegisterHealthCheckTask(std::move(url), std::move(expected), filter, interval);
  }
  void Touch() override { hc_->Touch(); }
  std::uint32_t Version() const override { return 0; }
  void Close() { hc_->Close(); }
  const HealthCheckPtr& Checker() const { return hc_; }

 private:
  std::string name_;
  std::vector<constant::ProxyPtr> proxies_;
  HealthCheckPtr hc_;
};

/// Fails with "provider need one proxy at least" for an empty list. The health
/// check must already be made over the same list.
Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name,
                                                                  std::vector<constant::ProxyPtr> proxies,
                                                                  HealthCheckPtr hc);

}  // namespace zentra::adapter::provider
