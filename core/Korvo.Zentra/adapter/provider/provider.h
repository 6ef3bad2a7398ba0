#pragma once
// The providers of the "proxy-providers" section: a file provider (a local
// list), an HTTP provider (a remote list kept in a local file and refreshed on
// a schedule) and an inline provider (entries written in the configuration).

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapter/provider/healthcheck.h"
#include "adapter/provider/parser.h"
#include "adapter/provider/subscription.h"
#include "common/coro/asio.h"
#include "common/value/value.h"
#include "component/resource/fetcher.h"
#include "constant/provider/interface.h"

namespace zentra::adapter::provider {

using WallTime = std::chrono::system_clock::time_point;

/// The list in force and its version, replaced whole so that a reader never
/// sees one without the other.
struct ProxyList {
  std::vector<constant::ProxyPtr> proxies;
  std::uint32_t version = 0;
};

/// A file or HTTP provider: its fetcher loads the local copy, pulls the
/// source and replaces the list.
class ProxySetProvider final : public constant::provider::ProxyProvider {
 public:
  /// A non-empty `payload` is parsed with `parser` and is the list until the
  /// first successful load (version 0). The fetcher's loops run on `executor`.
  static Result<std::shared_ptr<ProxySetProvider>> New(std::string name, std::chrono::seconds interval,
                                                       const common::value::List& payload, ProxiesParser parser,
                                                       constant::provider::VehiclePtr vehicle, HealthCheckPtr hc,
                                                       asio::any_io_executor executor);
  ~ProxySetProvider() override;

  /// Starts the timed checks, loads the local copy (or pulls), restores the
  /// stored subscription figures and closes connections that went through a
  /// group of the same name.
  Task<Result<void>> Initial() override;
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  /// Pulls now; the list in force stays on failure.
  Task<Result<void>> Update() override;
  /// Takes `bytes` as freshly fetched content (the app hands it over).
  Task<Result<void>> SideUpdate(std::string bytes);
  constant::provider::VehicleType VehicleType() const override { return vehicle_->Type(); }
  std::size_t Count() const override { return Current()->proxies.size(); }
  Task<void> HealthCheck() override { return state_->hc->Check(); }
  std::string HealthCheckURL() const override { return state_->hc->URL(); }
  std::vector<constant::ProxyPtr> Proxies() const override { return Current()->proxies; }
  void RegisterHealthCheckTask(std::string url, constant::ExpectedStatus expected, std::string filter,
                               std::uint32_t interval) override {
    state_->hc->RegisterHealthCheckTask(std::move(url), std::move(expected), filter, interval);
  }
  void Touch() override { state_->hc->Touch(); }
  std::uint32_t Version() const override { return Current()->version; }
  /// Stops the health check and the fetcher; runs once.
  void Close();

  std::string Path() const { return vehicle_->Path(); }
  WallTime UpdatedAt() const { return fetcher_->UpdatedAt(); }
  std::optional<SubscriptionInfo> Subscription() const;
  const HealthCheckPtr& Checker() const { return state_->hc; }
  nlohmann::ordered_json MarshalJSON() const;

 private:
  // What the fetcher's callbacks and the source's hook reach; outlives the
  // provider while a fetch is in flight.
  struct State {
    std::string name;
    HealthCheckPtr hc;
    asio::any_io_executor executor;
    mutable std::mutex mu;
    std::shared_ptr<const ProxyList> list = std::make_shared<const ProxyList>();
    std::shared_ptr<const SubscriptionInfo> subscription;
    void SetProxies(std::vector<constant::ProxyPtr> proxies);
    void SetSubscription(std::string_view header, bool store);
  };
  ProxySetProvider() = default;
  std::shared_ptr<const ProxyList> Current() const;

  std::string name_;
  std::shared_ptr<State> state_;
  constant::provider::VehiclePtr vehicle_;
  std::unique_ptr<component::resource::Fetcher<std::vector<constant::ProxyPtr>>> fetcher_;
  std::once_flag closed_;
};

/// Entries written in the configuration; `Update` only renews "updatedAt".
class InlineProvider final : public constant::provider::ProxyProvider {
 public:
  /// Fails with the parser's errors, also for an empty payload.
  static Result<std::shared_ptr<InlineProvider>> New(std::string name, const common::value::List& payload,
                                                     const ProxiesParser& parser, HealthCheckPtr hc);
  ~InlineProvider() override { hc_->Close(); }

  Task<Result<void>> Initial() override;
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  Task<Result<void>> Update() override;
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::Inline;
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

  WallTime UpdatedAt() const;
  nlohmann::ordered_json MarshalJSON() const;

 private:
  InlineProvider() = default;
  std::string name_;
  std::vector<constant::ProxyPtr> proxies_;
  HealthCheckPtr hc_;
  mutable std::mutex mu_;
  WallTime updated_at_;
};

/// Builds a provider from its "proxy-providers" entry. Errors: the decoder's,
/// the parser's, the not-safe-path error, "unsupport vehicle type: %s".
Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(const std::string& name,
                                                                const common::value::Map& mapping);

/// The provider record of the control API for any proxy provider: "name",
/// "type", "vehicleType", "proxies", "testUrl", "expectedStatus",
/// "updatedAt" and, when known, "subscriptionInfo".
nlohmann::ordered_json ProviderJSON(const constant::provider::ProxyProvider& provider);

}  // namespace zentra::adapter::provider
