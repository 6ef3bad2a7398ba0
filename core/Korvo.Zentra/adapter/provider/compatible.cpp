/*
 * Builds a provider over a fixed, non-empty proxy list and starts its timed health checks.
 */
#include "adapter/provider/compatible.h"

namespace zentra::adapter::provider {

Task<Result<void>> CompatibleProvider::Initial() {
  if (hc_->Interval() != 0) {
    auto executor = co_await asio::this_coro::executor;
    // The detached task holds its own pointer to the health check, so it may outlive the provider,
    // whose destructor ends it through Close().
    asio::co_spawn(executor, [hc = hc_]() -> Task<void> { co_await hc->Process(); }, asio::detached);
  }
  co_return Result<void>{};
}

Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name,
                                                                  std::vector<constant::ProxyPtr> proxies,
                                                                  HealthCheckPtr hc) {
  if (proxies.empty()) return Fail(Error("provider need one proxy at least"));
  return std::make_shared<CompatibleProvider>(std::move(name), std::move(proxies), std::move(hc));
}

}  // namespace zentra::adapter::provider
