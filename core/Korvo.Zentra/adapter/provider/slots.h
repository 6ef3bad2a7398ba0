#pragma once
// Slots of the providers: the configuration parser (built below them) makes
// proxy providers through them, and the host's provider handlers ask the
// fetched ones (proxy sets and rule sets behind a vehicle) for their records.
// Who fills them: `adapter::provider::Install()` (adapter/provider/install.cpp)
// the parser's two, and the host (core/services.cpp) the handlers' two, as
// those reach into the rule providers too; unfilled, a call is journaled and
// answers nothing (the parser's two fail with "proxy providers are not
// installed").

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/provider/subscription.h"
#include "common/errors/error.h"
#include "common/slot/slot.h"
#include "common/value/value.h"
#include "constant/provider/interface.h"

namespace zentra::adapter::provider {

/// A provider as the app's provider methods hold it: a proxy or a rule provider.
struct ProviderRef {
  constant::provider::ProxyProviderPtr proxy;
  constant::provider::RuleProviderPtr rule;
  std::string Name() const { return proxy ? proxy->Name() : rule ? rule->Name() : std::string(); }
};


/// One provider as the app sees it.
struct ExternalProvider {
  std::string Name;
  constant::provider::ProviderType Type = constant::provider::ProviderType::Proxy;
  constant::provider::VehicleType VehicleType = constant::provider::VehicleType::File;
  std::int64_t Count = 0;
  std::string Path;
  std::chrono::system_clock::time_point UpdatedAt;  // the zero time when never updated
  std::optional<SubscriptionInfo> Subscription;
};

/// The health check a provider runs over its proxies.
struct HealthCheckOptions {
  std::string URL;
  std::int64_t TimeoutMs = 5000;
  std::int64_t Interval = 0;
  bool Lazy = true;
};

namespace slots {
/// One entry of "proxy-providers".
inline common::slot::Slot<Result<constant::provider::ProxyProviderPtr>(const std::string&, const common::value::Map&)>
    ParseProxyProvider{"provider.ParseProxyProvider",
                       [](const std::string&, const common::value::Map&) -> Result<constant::provider::ProxyProviderPtr> {
                         return Fail(Error("proxy providers are not installed"));
                       }};
/// A provider holding the given proxies, checked as the options say.
inline common::slot::Slot<Result<constant::provider::ProxyProviderPtr>(
    const std::string&, std::vector<constant::ProxyPtr>, const HealthCheckOptions&)>
    NewCompatibleProvider{"provider.NewCompatibleProvider",
                          [](const std::string&, std::vector<constant::ProxyPtr>,
                             const HealthCheckOptions&) -> Result<constant::provider::ProxyProviderPtr> {
                            return Fail(Error("proxy providers are not installed"));
                          }};
/// The record of a proxy set or rule set provider; none for other kinds.
inline common::slot::Slot<std::optional<ExternalProvider>(const ProviderRef&)> ToExternal{"provider.ToExternal"};
/// Takes the bytes as freshly fetched content; none for other kinds.
inline common::slot::Slot<Task<std::optional<Result<void>>>(ProviderRef, std::string)> SideUpdate{
    "provider.SideUpdate"};
}  // namespace slots

}  // namespace zentra::adapter::provider
