// The route table of the API group, and the small handlers of the frame.

#include <fmt/format.h>

#include "constant/version.h"
#include "hub/route/app.h"
#include "hub/route/handlers.h"

namespace zentra::hub::route {

Task<void> Hello(Ctx& ctx) {
  JSON(ctx, http::status::ok, nlohmann::ordered_json{{"hello", "halvex"}});
  // Nothing is awaited here; the co_return is what makes the function a coroutine, as its Task
  // return type needs.
  co_return;
}

Task<void> Version(Ctx& ctx) {
  JSON(ctx, http::status::ok, nlohmann::ordered_json{{"zentra", true}, {"version", constant::EngineVersion}});
  co_return;
}

// Patterns with more literal segments win whatever their order here; order decides only between
// routes of equal score that both accept the method.
void AddRoutes(Router& r) {
  using http::verb;
  // The router runs a list from left to right and stops at the first false, so each name is parsed
  // before its look-up, and a failed look-up keeps the handler from running.
  const std::vector<Middleware> proxy = {ParseProxyName, FindProxyByName};
  const std::vector<Middleware> provider = {ParseProviderName, FindProviderByName};
  const std::vector<Middleware> provider_proxy = {ParseProviderName, FindProviderByName, ParseProxyName,
                                                  FindProviderProxyByName};
  const std::vector<Middleware> rule_provider = {ParseRuleProviderName, FindRuleProviderByName};

  r.Add(verb::get, "/", {}, Hello);
  r.Add(verb::get, "/logs", {}, GetLogs);
  r.Add(verb::get, "/traffic", {}, Traffic);
  r.Add(verb::get, "/memory", {}, Memory);
  r.Add(verb::get, "/version", {}, Version);

  r.Add(verb::get, "/configs", {}, GetConfigs);
  r.Add(verb::put, "/configs", {}, UpdateConfigs);
  r.Add(verb::post, "/configs/geo", {}, UpdateGeoDatabases);
  r.Add(verb::patch, "/configs", {}, PatchConfigs);

  r.Add(verb::get, "/proxies", {}, GetProxies);
  // The name is one segment of the raw path, so a proxy name containing a slash has to arrive with
  // it escaped as %2F.
  r.Add(verb::get, "/proxies/{name}", proxy, GetProxy);
  r.Add(verb::get, "/proxies/{name}/delay", proxy, GetProxyDelay);
  r.Add(verb::put, "/proxies/{name}", proxy, UpdateProxy);
  r.Add(verb::delete_, "/proxies/{name}", proxy, UnfixedProxy);

  r.Add(verb::get, "/group", {}, GetGroups);
  r.Add(verb::get, "/group/{name}", proxy, GetGroup);
  r.Add(verb::get, "/group/{name}/delay", proxy, GetGroupDelay);

  r.Add(verb::get, "/rules", {}, GetRules);

  r.Add(verb::get, "/connections", {}, GetConnections);
  r.Add(verb::delete_, "/connections", {}, CloseAllConnections);
  // An empty id does not reach this route: "/connections/" loses its trailing slash and matches
  // the route above, which closes all connections.
  r.Add(verb::delete_, "/connections/{id}", {}, CloseConnection);

  r.Add(verb::get, "/providers/proxies", {}, GetProviders);
  r.Add(verb::get, "/providers/proxies/{providerName}", provider, GetProvider);
  r.Add(verb::put, "/providers/proxies/{providerName}", provider, UpdateProvider);
  r.Add(verb::get, "/providers/proxies/{providerName}/healthcheck", provider, HealthCheckProvider);
  // Reuses the handler of "/proxies/{name}" behind a different middleware list. For
  // "/providers/proxies/a/healthcheck" this pattern scores 5 and the one above 7, so a proxy named
  // "healthcheck" is not reachable here.
  r.Add(verb::get, "/providers/proxies/{providerName}/{name}", provider_proxy, GetProxy);
  r.Add(verb::get, "/providers/proxies/{providerName}/{name}/healthcheck", provider_proxy, GetProxyDelay);

  r.Add(verb::get, "/providers/rules", {}, GetRuleProviders);
  r.Add(verb::put, "/providers/rules/{name}", rule_provider, UpdateRuleProvider);

  r.Add(verb::post, "/cache/fakeip/flush", {}, FlushFakeIPPool);
  r.Add(verb::post, "/cache/dns/flush", {}, FlushDnsCache);
  r.Add(verb::get, "/dns/query", {}, QueryDNS);

  r.Add(verb::post, "/restart", {}, Restart);
  r.Add(verb::post, "/upgrade", {}, UpgradeCore);
  r.Add(verb::post, "/upgrade/ui", {}, UpdateUI);
  r.Add(verb::post, "/upgrade/geo", {}, UpdateGeoDatabases);
}

}  // namespace zentra::hub::route
