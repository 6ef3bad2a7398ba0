#pragma once
// Slots of the fetched providers (proxy sets and rule sets behind a vehicle),
// which the host's provider handlers call before those providers exist. Who
// fills them: `adapter::provider::Install()` (adapter/provider/install.cpp)
// once they land; until then a call is journaled and answers nothing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "adapter/provider/subscription.h"
#include "common/errors/error.h"
#include "common/slot/slot.h"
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

namespace slots {
/// The record of a proxy set or rule set provider; none for other kinds.
inline common::slot::Slot<std::optional<ExternalProvider>(const ProviderRef&)> ToExternal{"provider.ToExternal"};
/// Takes the bytes as freshly fetched content; none for other kinds.
inline common::slot::Slot<std::optional<Result<void>>(const ProviderRef&, const std::string&)> SideUpdate{
    "provider.SideUpdate"};
}  // namespace slots

}  // namespace zentra::adapter::provider
