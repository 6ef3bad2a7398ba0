#include "component/resolver/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <set>
#include <random>

#include <fmt/format.h>

#include "common/coro/worker.h"
#include "log/log.h"

namespace zentra::component::resolver {

namespace {

std::atomic<bool> ip4p_enable{false};
std::atomic<bool> disable_ipv6{false};
std::atomic<bool> use_system_hosts{true};

// getaddrinfo for one family (AF_UNSPEC for both), addresses in the order the
// system gives them, duplicates dropped.
Result<Addrs> GetAddrInfo(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc == EAI_NONAME || rc == EAI_NODATA || (rc == EAI_ADDRFAMILY)) return Addrs{};
  if (rc != 0) return Fail(Errorf("lookup {}: {}", host, gai_strerror(rc)));
  Addrs out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    Addr a;
    if (p->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      a = Addr::FromSlice(reinterpret_cast<const std::uint8_t*>(&sin->sin_addr), 4);
    } else if (p->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      a = Addr::FromSlice(reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr), 16);
    }
    if (!a.IsValid()) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == a;
    if (!seen) out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

class SystemResolver final : public Resolver {
 public:
  Task<Result<Addrs>> LookupIP(const context::Context& ctx, std::string host) override {
    co_return co_await Query(ctx, std::move(host), AF_UNSPEC);
  }
  Task<Result<Addrs>> LookupIPv4(const context::Context& ctx, std::string host) override {
    co_return co_await Query(ctx, std::move(host), AF_INET);
  }
  Task<Result<Addrs>> LookupIPv6(const context::Context& ctx, std::string host) override {
    co_return co_await Query(ctx, std::move(host), AF_INET6);
  }

 private:
  static Task<Result<Addrs>> Query(const context::Context& ctx, std::string host, int family) {
    if (auto err = ctx.Err()) co_return Fail(*err);
    auto fn = [host = std::move(host), family] { return GetAddrInfo(host, family); };
    auto result = co_await common::coro::RunBlocking(std::move(fn));
    // getaddrinfo cannot be interrupted; a context that ended meanwhile wins.
    if (auto err = ctx.Err()) co_return Fail(*err);
    co_return result;
  }
};

bool Usable(const ResolverPtr& r) { return r != nullptr && !r->Invalid(); }

ResolverPtr SystemOrNone() { return SystemResolverSlot.Load(); }

template <class Keep>
Addrs Filter(const Addrs& in, Keep keep) {
  Addrs out;
  for (const auto& a : in)
    if (keep(a)) out.push_back(a.Is4In6() ? a.Unmap() : a);
  return out;
}

bool IsV4(const Addr& a) { return a.Is4() || a.Is4In6(); }
bool IsV6(const Addr& a) { return a.Is6() && !a.Is4In6(); }

}  // namespace

Slot<Resolver> MainResolverSlot;
Slot<Resolver> ProxyServerResolverSlot;
Slot<Resolver> DirectResolverSlot;
Slot<Resolver> SystemResolverSlot{NewSystemResolver()};
Slot<Hosts> HostsSlot;

void SetIP4PEnable(bool on) { ip4p_enable.store(on); }
bool IP4PEnabled() { return ip4p_enable.load(); }
void SetDisableIPv6(bool on) { disable_ipv6.store(on); }
bool DisableIPv6() { return disable_ipv6.load(); }
void SetUseSystemHosts(bool on) { use_system_hosts.store(on); }
bool UseSystemHosts() { return use_system_hosts.load(); }

ResolverPtr NewSystemResolver() { return std::make_shared<SystemResolver>(); }

std::pair<Addr, std::uint16_t> LookupIP4P(const Addr& addr, std::uint16_t port) {
  if (!IP4PEnabled() || !addr.Is6()) return {addr, port};
  const auto b = addr.As16();
  if (b[0] != 0x20 || b[1] != 0x01 || b[2] != 0 || b[3] != 0) return {addr, port};
  const Addr v4 = Addr::From4({b[12], b[13], b[14], b[15]});
  const auto p = static_cast<std::uint16_t>(b[10] << 8 | b[11]);
  log::Debugln("Convert IP4P address {} to {}", common::netip::JoinHostPort(addr.String(), std::to_string(port)),
               common::netip::JoinHostPort(v4.String(), std::to_string(p)));
  return {v4, p};
}

Task<Result<Addrs>> LookupIPv4WithResolver(const context::Context& ctx, std::string host, ResolverPtr r) {
  if (auto mapped = Filter(SearchHosts(host), IsV4); !mapped.empty()) co_return mapped;
  if (auto ip = common::netip::ParseAddr(host)) {
    if (IsV4(*ip)) co_return Addrs{ip->Unmap()};
    co_return Fail(ErrIPVersion);
  }
  if (!Usable(r)) r = SystemOrNone();
  if (r == nullptr) co_return Fail(ErrNoResolver);
  co_return co_await r->LookupIPv4(ctx, std::move(host));
}

Task<Result<Addrs>> LookupIPv6WithResolver(const context::Context& ctx, std::string host, ResolverPtr r) {
  if (DisableIPv6()) co_return Fail(ErrIPv6Disabled);
  if (auto mapped = Filter(SearchHosts(host), IsV6); !mapped.empty()) co_return mapped;
  if (auto ip = common::netip::ParseAddr(host)) {
    if (ip->Is6()) co_return Addrs{*ip};
    co_return Fail(ErrIPVersion);
  }
  if (!Usable(r)) r = SystemOrNone();
  if (r == nullptr) co_return Fail(ErrNoResolver);
  co_return co_await r->LookupIPv6(ctx, std::move(host));
}

Task<Result<Addrs>> LookupIPWithResolver(const context::Context& ctx, std::string host, ResolverPtr r) {
  if (DisableIPv6()) co_return co_await LookupIPv4WithResolver(ctx, std::move(host), std::move(r));
  if (auto mapped = SearchHosts(host); !mapped.empty()) co_return mapped;
  if (Usable(r)) co_return co_await r->LookupIP(ctx, std::move(host));
  if (auto ip = common::netip::ParseAddr(host)) co_return Addrs{*ip};
  r = SystemOrNone();
  if (r == nullptr) co_return Fail(ErrNoResolver);
  co_return co_await r->LookupIP(ctx, std::move(host));
}

Addrs SearchHosts(const std::string& host) {
  if (host.empty()) return {};
  if (auto hosts = HostsSlot.Load()) return hosts->Search(host);
  return {};
}

Addr RandIP(const Addrs& addrs) {
  static thread_local std::minstd_rand rng{std::random_device{}()};
  return addrs[rng() % addrs.size()];
}

Task<Result<Addr>> ResolveIPWithResolver(const context::Context& ctx, std::string host, ResolverPtr r) {
  auto addrs = co_await LookupIPWithResolver(ctx, host, std::move(r));
  if (!addrs) co_return Fail(addrs.error());
  Addrs v4, v6;
  for (const auto& a : *addrs) (a.Unmap().Is4() ? v4 : v6).push_back(a.Unmap());
  const auto& pick = v4.empty() ? v6 : v4;
  if (pick.empty()) co_return Fail(Error::Wrap(fmt::format("{}: couldn't find ip", host), ErrIPNotFound));
  co_return RandIP(pick);
}

Task<Result<dns::msg::Msg>> Resolver::ExchangeContext(const context::Context&, const dns::msg::Msg&) {
  co_return Fail(ErrNoResolver);
}

Task<Result<std::vector<std::uint8_t>>> Resolver::ResolveECH(const context::Context&, std::string) {
  co_return Fail(ErrNoResolver);
}

namespace {
std::mutex blacklist_mu;
std::set<std::string> blacklist;
}  // namespace

void AddSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  std::lock_guard lock(blacklist_mu);
  blacklist.insert(addrs.begin(), addrs.end());
}

void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  std::lock_guard lock(blacklist_mu);
  for (const auto& a : addrs) blacklist.erase(a);
}

bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs) {
  std::lock_guard lock(blacklist_mu);
  for (const auto& a : addrs)
    if (blacklist.contains(a)) return true;
  return false;
}

void ResetConnection() {
  if (auto main = MainResolverSlot.Load())
    asio::post(common::coro::WorkerPool(), [main] { main->ResetConnection(); });
  if (auto system = SystemResolverSlot.Load())
    asio::post(common::coro::WorkerPool(), [system] { system->ResetConnection(); });
}

}  // namespace zentra::component::resolver
