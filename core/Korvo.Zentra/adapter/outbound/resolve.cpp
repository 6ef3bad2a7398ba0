#include "adapter/outbound/resolve.h"

namespace zentra::adapter::outbound {

Task<Result<common::netip::Addr>> ResolveIP(std::string host) {
  const auto ctx = context::Context::Background();
  co_return co_await ResolveIPWithResolver(ctx, std::move(host), component::resolver::ProxyServerResolverSlot.Load());
}

}  // namespace zentra::adapter::outbound
