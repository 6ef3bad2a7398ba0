#include "adapter/outbound/resolve.h"

#include <random>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace zentra::adapter::outbound {

Task<Result<common::netip::Addr>> ResolveIP(std::string host) {
  if (auto ip = common::netip::ParseAddr(host)) co_return ip->Unmap();
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  const std::string service;
  auto [ec, results] = co_await resolver.async_resolve(host, service, kAwait);
  if (ec) co_return Fail(Errorf("lookup {}: {}", host, ec.message()));
  std::vector<common::netip::Addr> v4, v6;
  for (const auto& r : results) {
    auto ip = common::netip::ParseAddr(r.endpoint().address().to_string());
    if (!ip) continue;
    (ip->Unmap().Is4() ? v4 : v6).push_back(ip->Unmap());
  }
  auto& pick = v4.empty() ? v6 : v4;
  if (pick.empty()) co_return Fail(Errorf("couldn't find ip"));
  static thread_local std::minstd_rand rng{std::random_device{}()};
  co_return pick[rng() % pick.size()];
}

}  // namespace zentra::adapter::outbound
