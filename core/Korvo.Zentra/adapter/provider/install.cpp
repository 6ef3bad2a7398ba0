/*
 * Fills two slots with callables, so that callers of the slots reach the provider constructors
 * without including their headers.
 */
#include "adapter/provider/install.h"

#include "adapter/provider/compatible.h"
#include "adapter/provider/healthcheck.h"
#include "adapter/provider/provider.h"
#include "adapter/provider/slots.h"

namespace zentra::adapter::provider {

void Install() {
  slots::ParseProxyProvider.Fill([](const std::string& name, const common::value::Map& m) {
    return ParseProxyProvider(name, m);
  });
  slots::NewCompatibleProvider.Fill(
      [](const std::string& name, std::vector<constant::ProxyPtr> proxies,
         const HealthCheckOptions& o) -> Result<constant::provider::ProxyProviderPtr> {
        // `proxies` is copied here and moved on the next line; swapping the two steps would give
        // the health check an emptied list.
        auto hc = HealthCheck::New(proxies, o.URL, o.TimeoutMs, o.Interval, o.Lazy, {});
        auto p = NewCompatibleProvider(name, std::move(proxies), std::move(hc));
        // Repacks the error, because the two Result types differ.
        if (!p) return Fail(p.error());
        return constant::provider::ProxyProviderPtr(std::move(*p));
      });
}

}  // namespace zentra::adapter::provider
