#pragma once
// The engine's resolver: upstream clients (main, fallback, per-domain
// policies), an answer cache that serves expired answers while it refreshes
// them, single flight for identical questions, and the fallback rule that
// looks at the main answer's addresses.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/singleflight/singleflight.h"
#include "component/resolver/resolver.h"
#include "constant/rule.h"
#include "dns/cache.h"
#include "dns/client.h"

namespace zentra::config {
struct DNS;
}

namespace zentra::dns {

/// Per-domain nameservers: the clients for `domain`, empty for no match.
class Policy {
 public:
  virtual ~Policy() = default;
  virtual Clients Match(std::string_view domain) const = 0;
};
using PolicyPtr = std::shared_ptr<const Policy>;

/// What one batch exchange gave: the first good answer, or why there is none,
/// and whether the answer may be cached.
struct BatchResult {
  Result<Msg> msg = Fail(Error("no answer"));
  bool cacheable = true;
};

/// Asks every client at once within `ctx` and 5 s; the first good answer wins.
/// An unwrapped rcode client met on the way answers at once, uncached.
Task<BatchResult> BatchExchange(const context::Context& ctx, const Clients& clients, const Msg& query);

class Resolver final : public component::resolver::Resolver, public std::enable_shared_from_this<Resolver> {
 public:
  Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& query) override;
  Task<Result<component::resolver::Addrs>> LookupIP(const context::Context& ctx, std::string host) override;
  Task<Result<component::resolver::Addrs>> LookupIPv4(const context::Context& ctx, std::string host) override;
  Task<Result<component::resolver::Addrs>> LookupIPv6(const context::Context& ctx, std::string host) override;
  Task<Result<std::vector<std::uint8_t>>> ResolveECH(const context::Context& ctx, std::string host) override;
  /// True when there is no main client (nothing to ask).
  bool Invalid() const override { return main_.empty(); }
  void ClearCache() override;
  void ResetConnection() override;

  /// Whether AAAA answers are wanted (read by the local DNS server).
  bool IPv6() const { return ipv6_; }
  const Clients& Main() const { return main_; }

  // Set once while building; read-only afterwards.
  bool ipv6_ = false;
  std::chrono::milliseconds ipv6_timeout_{0};
  Clients main_;
  Clients fallback_;
  std::vector<constant::DomainMatcherPtr> fallback_domain_filters_;
  std::vector<constant::IpMatcherPtr> fallback_ip_filters_;
  std::vector<PolicyPtr> policy_;
  std::shared_ptr<Resolver> default_resolver_;
  CachePtr cache_;

 private:
  Task<Result<Msg>> ExchangeWithoutCache(const context::Context& ctx, const Msg& query);
  Task<Result<Msg>> IPExchange(const context::Context& ctx, const Msg& query);
  Task<Result<component::resolver::Addrs>> LookupIPType(const context::Context& ctx, const std::string& host,
                                                        std::uint16_t type);
  Clients MatchPolicy(const Msg& m) const;
  bool ShouldOnlyQueryFallback(const Msg& m) const;
  bool ShouldIPFallback(const std::vector<common::netip::Addr>& ips) const;
  void Refresh(const asio::any_io_executor& ex, const Msg& query);

  common::singleflight::Group<Msg> group_;
};
using ResolverPtr = std::shared_ptr<Resolver>;

/// The resolvers of one DNS configuration: main, for proxy server names, for
/// direct connections. Exchanges and look-ups go to the main one; clearing
/// and resets reach all three.
class Resolvers final : public component::resolver::Resolver {
 public:
  ResolverPtr Main, Proxy, Direct;

  Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& query) override {
    return Main->ExchangeContext(ctx, query);
  }
  Task<Result<component::resolver::Addrs>> LookupIP(const context::Context& ctx, std::string host) override {
    return Main->LookupIP(ctx, std::move(host));
  }
  Task<Result<component::resolver::Addrs>> LookupIPv4(const context::Context& ctx, std::string host) override {
    return Main->LookupIPv4(ctx, std::move(host));
  }
  Task<Result<component::resolver::Addrs>> LookupIPv6(const context::Context& ctx, std::string host) override {
    return Main->LookupIPv6(ctx, std::move(host));
  }
  Task<Result<std::vector<std::uint8_t>>> ResolveECH(const context::Context& ctx, std::string host) override {
    return Main->ResolveECH(ctx, std::move(host));
  }
  bool Invalid() const override { return Main->Invalid(); }
  void ClearCache() override;
  void ResetConnection() override;
};
using ResolversPtr = std::shared_ptr<Resolvers>;

/// Builds the resolvers of `c` (its IPv6 switch taken as given). Equal
/// nameservers of the lists share one client.
ResolversPtr NewResolver(const config::DNS& c);

/// A resolver whose only main client is `client` (the system resolver).
ResolverPtr NewResolverOf(ClientPtr client);

}  // namespace zentra::dns
