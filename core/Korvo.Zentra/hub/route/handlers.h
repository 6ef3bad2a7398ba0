#pragma once
// The handlers and name middlewares of the REST API, by route family.

#include <nlohmann/json.hpp>

#include "hub/route/router.h"

namespace zentra::hub::route {

// Server frame.
Task<void> Hello(Ctx& ctx);
Task<void> Version(Ctx& ctx);
// Restart and upgrade.
Task<void> Restart(Ctx& ctx);
Task<void> UpgradeCore(Ctx& ctx);
Task<void> UpdateUI(Ctx& ctx);

// Live streams.
Task<void> Traffic(Ctx& ctx);
Task<void> Memory(Ctx& ctx);
Task<void> GetLogs(Ctx& ctx);

// Proxies and groups.
Task<bool> ParseProxyName(Ctx& ctx);
Task<bool> FindProxyByName(Ctx& ctx);
Task<void> GetProxies(Ctx& ctx);
Task<void> GetProxy(Ctx& ctx);
Task<void> UpdateProxy(Ctx& ctx);
Task<void> UnfixedProxy(Ctx& ctx);
Task<void> GetProxyDelay(Ctx& ctx);
Task<void> GetGroups(Ctx& ctx);
Task<void> GetGroup(Ctx& ctx);
Task<void> GetGroupDelay(Ctx& ctx);

// Providers and rules.
Task<bool> ParseProviderName(Ctx& ctx);
Task<bool> FindProviderByName(Ctx& ctx);
Task<bool> FindProviderProxyByName(Ctx& ctx);
Task<bool> ParseRuleProviderName(Ctx& ctx);
Task<bool> FindRuleProviderByName(Ctx& ctx);
Task<void> GetProviders(Ctx& ctx);
Task<void> GetProvider(Ctx& ctx);
Task<void> UpdateProvider(Ctx& ctx);
Task<void> HealthCheckProvider(Ctx& ctx);
Task<void> GetRuleProviders(Ctx& ctx);
Task<void> UpdateRuleProvider(Ctx& ctx);
Task<void> GetRules(Ctx& ctx);

// Configs.
Task<void> GetConfigs(Ctx& ctx);
Task<void> UpdateConfigs(Ctx& ctx);
Task<void> PatchConfigs(Ctx& ctx);
Task<void> UpdateGeoDatabases(Ctx& ctx);

// Connections, DNS and caches.
Task<void> GetConnections(Ctx& ctx);
Task<void> CloseAllConnections(Ctx& ctx);
Task<void> CloseConnection(Ctx& ctx);
Task<void> QueryDNS(Ctx& ctx);
Task<void> FlushFakeIPPool(Ctx& ctx);
Task<void> FlushDnsCache(Ctx& ctx);

}  // namespace zentra::hub::route
