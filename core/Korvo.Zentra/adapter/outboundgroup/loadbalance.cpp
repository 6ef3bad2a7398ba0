/*
 * Spreads connections over a group's members. `NewLoadBalance` turns the strategy text into a
 * closure, and each dial fetches the current list, lets that closure pick a member and dials
 * through it. What a strategy remembers, a round-robin position or a table of sessions, lives in
 * its closure and so belongs to one group. The closures index the list without testing for
 * emptiness and rely on `GetProxies` never returning an empty one. When they find no alive member
 * they return the first, so a dial is still tried.
 */
#include "adapter/outboundgroup/loadbalance.h"

#include <libpsl.h>

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "adapter/outboundgroup/selector.h"
#include "common/lru/lru.h"
#include "common/netip/addr.h"
#include "common/utils/map_hash.h"

namespace zentra::adapter::outboundgroup {

namespace {

constexpr int kConsistentRetries = 5;
constexpr int kStickyAttempts = 4;
constexpr std::int64_t kStickyEntries = 1000;
constexpr std::int64_t kStickyAgeSeconds = 600;

std::string RegistrableDomain(const std::string& host) {
  // libpsl gives null for a name that is itself a public suffix, such as co.uk, and otherwise a
  // pointer into `host`, so the result is copied out.
  static const psl_ctx_t* psl = psl_builtin();
  if (psl == nullptr) return {};
  const char* domain = psl_registrable_domain(psl, host.c_str());
  return domain ? std::string(domain) : std::string();
}

std::uint64_t NowNanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

StrategyFn ConsistentHashing(std::string url) {
  return [url = std::move(url)](const std::vector<ProxyPtr>& members, const constant::Metadata* m, bool) {
    std::uint64_t key = common::utils::MapHash(DestinationKey(m));
    const auto n = static_cast<std::int32_t>(members.size());
    // Adding 1 to the key gives another draw, in the same sequence for every connection to a site,
    // so a site whose member is dead keeps landing on the same replacement while the list and its
    // health stay the same.
    for (int i = 0; i < kConsistentRetries; ++i, ++key) {
      const auto& p = members[JumpHash(key, n)];
      if (p->AliveForTestUrl(url)) return p;
    }
    for (const auto& p : members)
      if (p->AliveForTestUrl(url)) return p;
    return members.front();
  };
}

// `position` is where the next search starts. With A and C alive and B dead, a touching call at 0
// returns A and stores 1; the next skips B, returns C and stores (1 + 1 + 1) % 3 = 0. The lock
// spans search and update, so parallel dials do not take the same turn.
StrategyFn RoundRobin(std::string url) {
  struct State {
    std::mutex mu;
    std::size_t position = 0;
  };
  // Held by pointer because a std::function can be copied, and the copies must advance one common
  // position.
  auto state = std::make_shared<State>();
  return [url = std::move(url), state](const std::vector<ProxyPtr>& members, const constant::Metadata*,
                                        bool touch) {
    std::lock_guard lock(state->mu);
    const std::size_t n = members.size();
    for (std::size_t i = 0; i < n; ++i) {
      const auto& p = members[(state->position + i) % n];
      if (p->AliveForTestUrl(url)) {
        if (touch) state->position = (state->position + i + 1) % n;
        return p;
      }
    }
    if (touch) state->position = state->position % n;
    return members.front();
  };
}

StrategyFn StickySessions(std::string url) {
  using Cache = common::lru::LruCache<std::uint64_t, std::int32_t>;
  auto cache = std::make_shared<Cache>([](Cache& c) {
    c.SetMaxSize(kStickyEntries);
    c.SetMaxAge(kStickyAgeSeconds);
  });
  return [url = std::move(url), cache](const std::vector<ProxyPtr>& members, const constant::Metadata* m, bool) {
    const std::uint64_t key = common::utils::MapHash(SourceAndDestinationKey(m));
    const auto n = static_cast<std::int32_t>(members.size());
    const auto stored = cache->Get(key);
    // A stored index can lie beyond a list that has shrunk, so it is checked against `n`. A fresh
    // draw mixes in the clock, which lets one session key reach different members.
    std::int32_t position = stored && *stored < n ? *stored : JumpHash(key + NowNanos(), n);
    for (int i = 0; i < kStickyAttempts; ++i) {
      if (members[position]->AliveForTestUrl(url)) {
        if (!stored || *stored != position) cache->Set(key, position);
        return members[position];
      }
      position = JumpHash(key + NowNanos(), n);
    }
    // All four tries met dead members; index 0 is stored, so the next call begins with the first
    // member before drawing again.
    cache->Set(key, 0);
    return members.front();
  };
}

}  // namespace

std::int32_t JumpHash(std::uint64_t key, std::int32_t buckets) {
  std::int64_t b = 0, j = 0;
  // The divisor below is at most 2^31, so the factor is at least 1 and `j` always grows past `b`.
  // Zero buckets skip the loop and give 0.
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = static_cast<std::int64_t>(static_cast<double>(b + 1) *
                                  (static_cast<double>(std::int64_t{1} << 31) / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<std::int32_t>(b);
}

std::string DestinationKey(const constant::Metadata* m) {
  if (m == nullptr) return {};
  if (!m->Host.empty()) {
    if (common::netip::ParseAddr(m->Host)) return m->Host;
    if (auto domain = RegistrableDomain(m->Host); !domain.empty()) return domain;
  }
  return m->DstIP.IsValid() ? m->DstIP.String() : std::string();
}

std::string SourceAndDestinationKey(const constant::Metadata* m) {
  const std::string source = m && m->SrcIP.IsValid() ? m->SrcIP.String() : std::string("invalid IP");
  return source + DestinationKey(m);
}

LoadBalance::LoadBalance(const config::GroupCommonOption& o, GroupBaseOption base, StrategyFn strategy)
    : GroupBase(std::move(base)),
      disable_udp_(o.DisableUDP),
      strategy_(std::move(strategy)),
      test_url_(o.URL),
      expected_status_(o.ExpectedStatus),
      hidden_(o.Hidden),
      icon_(o.Icon) {}

bool IsLoadBalanceStrategy(const std::string& strategy) {
  return strategy == "consistent-hashing" || strategy == "round-robin" || strategy == "sticky-sessions";
}

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const config::GroupCommonOption& option,
                                                    std::vector<ProxyProviderPtr> providers,
                                                    const std::string& strategy) {
  StrategyFn fn;
  if (strategy == "consistent-hashing") fn = ConsistentHashing(option.URL);
  else if (strategy == "round-robin") fn = RoundRobin(option.URL);
  else if (strategy == "sticky-sessions") fn = StickySessions(option.URL);
  else {
    static const Error kUnsupported("unsupported strategy");
    return Fail(Errorf("{}: {}", kUnsupported, strategy));
  }
  auto base = GroupBase::Validate(BaseOptionOf(option, constant::AdapterType::LoadBalance, std::move(providers)));
  if (!base) return Fail(base.error());
  return std::make_shared<LoadBalance>(option, std::move(*base), std::move(fn));
}

ProxyPtr LoadBalance::Unwrap(const constant::Metadata& m, bool touch) {
  // The local pointer keeps this list alive while the strategy runs, even if another thread
  // collects a new one.
  Members members = GetProxies(touch);
  return strategy_(*members, &m, touch);
}

CheckFunc LoadBalance::Check() {
  auto self = std::static_pointer_cast<LoadBalance>(shared_from_this());
  return [self]() { return self->HealthCheck(); };
}

Task<Result<constant::ConnPtr>> LoadBalance::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  return DialThrough(Unwrap(m, true), ctx, m, Check());
}

Task<Result<constant::PacketConnPtr>> LoadBalance::ListenPacketContext(const context::Context& ctx,
                                                                       const constant::Metadata& m) {
  // No check is passed, so a failed packet dial does not count towards a health check.
  return ListenThrough(Unwrap(m, true), ctx, m);
}

bool LoadBalance::IsL3Protocol(const constant::Metadata& m) const {
  // `touch` is false, so neither the round-robin position nor provider use changes, but sticky
  // sessions may still store its choice.
  return const_cast<LoadBalance*>(this)->Unwrap(m, false)->IsL3Protocol(m);
}

void LoadBalance::FillJSON(nlohmann::json& j) const {
  j["all"] = MemberNames();
  j["testUrl"] = test_url_;
  j["expectedStatus"] = expected_status_;
  j["hidden"] = hidden_;
  j["icon"] = icon_;
}

}  // namespace zentra::adapter::outboundgroup
