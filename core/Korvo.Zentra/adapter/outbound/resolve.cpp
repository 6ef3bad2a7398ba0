#include "adapter/outbound/resolve.h"

#include <random>
#include <vector>

namespace zentra::adapter::outbound {

Task<Result<common::netip::Addr>> ResolveIPWithResolver(const context::Context& ctx, std::string host,
                                                        component::resolver::ResolverPtr r) {
  auto addrs = co_await component::resolver::LookupIPWithResolver(ctx, host, std::move(r));
  if (!addrs) co_return Fail(addrs.error());
  std::vector<common::netip::Addr> v4, v6;
  for (const auto& a : *addrs) (a.Unmap().Is4() ? v4 : v6).push_back(a.Unmap());
  const auto& pick = v4.empty() ? v6 : v4;
  if (pick.empty()) co_return Fail(Errorf("{}: couldn't find ip", host));
  static thread_local std::minstd_rand rng{std::random_device{}()};
  co_return pick[rng() % pick.size()];
}

Task<Result<common::netip::Addr>> ResolveIP(std::string host) {
  const auto ctx = context::Context::Background();
  co_return co_await ResolveIPWithResolver(ctx, std::move(host), component::resolver::ProxyServerResolverSlot.Load());
}

}  // namespace zentra::adapter::outbound
