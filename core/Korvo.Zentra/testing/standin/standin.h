#pragma once
// Recording stand-ins for the services the configuration parser calls, for
// tests that parse without the engine's subsystems: a stand-in object keeps
// the name, kind and options it was made from. `InstallStandIns` fills the
// parser's slots with them.

#include <memory>
#include <string>
#include <vector>

#include "config/records.h"

namespace zentra::config {

/// What a stand-in slot was asked to build.
class RecordedAdapter {
 public:
  constant::AdapterType type{};
  std::string name;
  ValueMap options;
  std::vector<ProxyProviderPtr> providers;  // of a recorded group
};
/// The record of a stand-in adapter (or of the adapter a stand-in proxy
/// wraps); null for real adapters.
const RecordedAdapter* AsRecorded(const constant::ProxyAdapter& a);
const RecordedAdapter* AsRecorded(const constant::Proxy& p);
/// A stand-in adapter and the stand-in proxy wrapper.
ProxyAdapterPtr NewStandInAdapter(constant::AdapterType type, std::string name, ValueMap options,
                                  std::vector<ProxyProviderPtr> providers = {});
ProxyPtr NewStandInProxy(ProxyAdapterPtr adapter);

/// Stand-in providers: a proxy provider holding the given proxies, and a rule
/// provider that matches nothing.
ProxyProviderPtr NewStandInProvider(const std::string& name, constant::provider::VehicleType vehicle,
                                    std::vector<ProxyPtr> proxies);
RuleProviderPtr NewStandInRuleProvider(const std::string& name, constant::provider::VehicleType vehicle,
                                       constant::provider::RuleBehavior behavior);

/// Fills the slots the parser calls (adapters, groups, proxy providers, the
/// fake-IP pool, the executor's general settings) with recording stand-ins,
/// replacing what a test or an `Install()` put there.
void InstallStandIns();

}  // namespace zentra::config
