#include "adapter/outboundgroup/groupbase.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "adapter/outbound/direct.h"
#include "adapter/proxy.h"
#include "common/batch/wait_group.h"
#include "common/callback/callback.h"
#include "common/net/relay.h"
#include "common/strings/strings.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace zentra::adapter::outboundgroup {
namespace {

using constant::AdapterType;

using common::strings::EqualFold;
using common::strings::Split;

bool AnyMatch(const std::vector<rules::common::Regex>& regs, const std::string& name) {
  return std::any_of(regs.begin(), regs.end(), [&](const auto& r) { return r.Search(name); });
}

// The COMPATIBLE entry of the tunnel's table; a process-wide one when the
// tunnel holds none (before the first configuration).
ProxyPtr Compatible() {
  if (auto table = tunnel::Proxies()) {
    if (auto it = table->find("COMPATIBLE"); it != table->end() && it->second) return it->second;
  }
  static const ProxyPtr fallback = WrapProxyAdapter(outbound::NewCompatible());
  return fallback;
}

// Failures of these member types are left out of the failure count by OnDialFailed.
bool Ignored(AdapterType t) {
  return t == AdapterType::Direct || t == AdapterType::Reject || t == AdapterType::RejectDrop ||
         t == AdapterType::Compatible || t == AdapterType::Pass;
}

}  // namespace

// Splits on backticks, so "a`b" gives two expressions whose order later decides member order. It
// is all or nothing: one bad piece fails the whole text. Empty text gives an empty list, which
// callers treat as no filter.
Result<std::vector<rules::common::Regex>> CompileFilters(const std::string& text) {
  std::vector<rules::common::Regex> out;
  if (text.empty()) return out;
  for (const auto& piece : Split(text, '`')) {
    auto r = rules::common::Regex::Compile(piece, false);
    if (!r) return Fail(Errorf("invalid filter `{}`: {}", piece, r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

ProxyPtr FindByName(const std::vector<ProxyPtr>& members, const std::string& name) {
  for (const auto& p : members)
    if (p->Name() == name) return p;
  return nullptr;
}

// A Proxy is a wrapper, so the interface is sought on the adapter inside it; other adapters are
// cast directly. Returns null when the adapter does not implement SelectAble.
SelectAble* AsSelectAble(constant::ProxyAdapter& adapter) {
  if (auto* proxy = dynamic_cast<constant::Proxy*>(&adapter)) return dynamic_cast<SelectAble*>(&proxy->Adapter());
  return dynamic_cast<SelectAble*>(&adapter);
}

// Compiles both texts only to report errors, because the constructor has no way to return one. The
// option comes back unchanged.
Result<GroupBaseOption> GroupBase::Validate(GroupBaseOption option) {
  if (auto r = CompileFilters(option.Filter); !r) return Fail(r.error());
  if (auto r = CompileFilters(option.ExcludeFilter); !r) return Fail(r.error());
  return option;
}

// Zero means unset here: the failure window becomes 5000 milliseconds and the failure limit 5.
GroupBase::GroupBase(GroupBaseOption o)
    : Base(outbound::BaseOption::Of(o.Name, o.Type, false)),
      providers_(std::move(o.Providers)),
      test_timeout_(o.TestTimeout == 0 ? 5000 : o.TestTimeout),
      max_failed_times_(o.MaxFailedTimes == 0 ? 5 : o.MaxFailedTimes) {
  if (!o.ExcludeType.empty()) exclude_type_array_ = Split(o.ExcludeType, '|');
  // Validate() has compiled both texts once already; a piece that fails here
  // was never validated and is left out.
  if (auto r = CompileFilters(o.ExcludeFilter)) exclude_filter_regs_ = std::move(*r);
  if (auto r = CompileFilters(o.Filter)) filter_regs_ = std::move(*r);
}

std::shared_ptr<GroupBase> GroupBase::Self() {
  return std::static_pointer_cast<GroupBase>(shared_from_this());
}

void GroupBase::Touch() {
  for (const auto& p : providers_) p->Touch();
}

// Returns a shared, immutable list, so a caller can keep using it while another call replaces the
// cache. The result is never empty, as Compatible() fills in. Pass touch as false for reads that
// should not signal use to the providers.
Members GroupBase::GetProxies(bool touch) const {
  std::vector<std::uint32_t> versions;
  versions.reserve(providers_.size());
  for (const auto& p : providers_) {
    if (touch) p->Touch();
    // Versions are taken before the lists. If a provider changes in between, the cache is stored
    // under the older number and the next call rebuilds it; the reverse order could keep a stale
    // list under a new version.
    versions.push_back(p->Version());
  }
  std::lock_guard lock(get_proxies_mu_);
  if (provider_proxies_ && versions == provider_versions_) return provider_proxies_;
  Members result = Collect();
  if (result->empty()) return std::make_shared<const std::vector<ProxyPtr>>(std::vector<ProxyPtr>{Compatible()});
  provider_versions_ = std::move(versions);
  provider_proxies_ = result;
  return result;
}

// Builds the list in provider order, then reorders by filter, then applies the exclusions. The
// result may be empty.
Members GroupBase::Collect() const {
  std::vector<ProxyPtr> candidates;
  if (filter_regs_.empty()) {
    for (const auto& pd : providers_)
      for (auto& p : pd->Proxies()) candidates.push_back(std::move(p));
  } else {
    for (const auto& pd : providers_) {
      auto proxies = pd->Proxies();
      // Providers with this vehicle type skip the filters, though the exclusions below still apply
      // to them.
      if (pd->VehicleType() == constant::provider::VehicleType::Compatible) {
        for (auto& p : proxies) candidates.push_back(std::move(p));
        continue;
      }
      // Scoped to one provider: a name matching two filters is taken once, but equal names from
      // two providers both stay at this stage. With filters "a`b", the list b1, ab, a1 becomes ab,
      // a1, b1.
      std::set<std::string> taken;
      for (const auto& reg : filter_regs_) {
        for (const auto& p : proxies) {
          std::string name = p->Name();
          if (!reg.Search(name) || taken.contains(name)) continue;
          taken.insert(std::move(name));
          candidates.push_back(p);
        }
      }
    }
  }
  // The loop above orders by filter only within each provider. With filters "a`b" and providers
  // holding b1, a1 and b2, a2, candidates are a1, b1, a2, b2 and become a1, a2, b1, b2. One
  // provider or one filter needs no second pass.
  if (providers_.size() > 1 && filter_regs_.size() > 1) {
    std::vector<ProxyPtr> ordered;
    std::set<std::string> taken;
    for (const auto& reg : filter_regs_) {
      for (const auto& p : candidates) {
        std::string name = p->Name();
        if (!reg.Search(name) || taken.contains(name)) continue;
        taken.insert(std::move(name));
        ordered.push_back(p);
      }
    }
    // Appends members that matched no filter, which come from providers that skipped filtering.
    // Names already taken are dropped, so in this branch each name appears once.
    for (const auto& p : candidates) {
      if (taken.insert(p->Name()).second) ordered.push_back(p);
    }
    candidates = std::move(ordered);
  }
  if (!exclude_filter_regs_.empty()) {
    std::erase_if(candidates, [&](const ProxyPtr& p) { return AnyMatch(exclude_filter_regs_, p->Name()); });
  }
  if (exclude_type_array_) {
    // Types are compared by their text form, ignoring case.
    std::erase_if(candidates, [&](const ProxyPtr& p) {
      const auto kind = constant::String(p->Type());
      return std::any_of(exclude_type_array_->begin(), exclude_type_array_->end(),
                         [&](const std::string& t) { return EqualFold(t, kind); });
    });
  }
  return std::make_shared<const std::vector<ProxyPtr>>(std::move(candidates));
}

std::vector<std::string> GroupBase::MemberNames() const {
  std::vector<std::string> names;
  for (const auto& p : *GetProxies(false)) names.push_back(p->Name());
  return names;
}

Result<nlohmann::json> GroupBase::MarshalJSON() const {
  nlohmann::json j;
  j["type"] = std::string(constant::String(Type()));
  FillJSON(j);
  return j;
}

// Tests the members concurrently and waits for them all. Failed members are missing from the map,
// and it is an error only when none succeeded. Members sharing a name share one entry, holding the
// delay that finished last.
Task<Result<std::map<std::string, std::uint16_t>>> GroupBase::URLTest(const context::Context& ctx, std::string url,
                                                                      constant::ExpectedStatus expected) {
  Members members = GetProxies(false);
  struct Shared {
    std::mutex mu;
    std::map<std::string, std::uint16_t> delays;
    common::batch::WaitGroup wg;
  };
  // Shared ownership keeps the map, lock and wait group alive for the detached tasks.
  auto shared = std::make_shared<Shared>();
  auto executor = co_await asio::this_coro::executor;
  for (const auto& proxy : *members) {
    // Counted before the spawn, so Wait cannot see zero while a task has yet to start.
    shared->wg.Add();
    asio::co_spawn(
        executor,
        [shared, proxy, ctx, url, expected]() -> Task<void> {
          auto test = proxy->URLTest(ctx, url, expected);
          auto delay = co_await std::move(test);
          if (delay) {
            std::lock_guard lock(shared->mu);
            shared->delays[proxy->Name()] = *delay;
          }
          shared->wg.Done();
        },
        asio::detached);
  }
  co_await shared->wg.Wait();
  std::lock_guard lock(shared->mu);
  if (shared->delays.empty()) co_return Fail(Error("get delay: all proxies timeout"));
  co_return std::move(shared->delays);
}

// Returns at once; the counting happens in a spawned coroutine. With the defaults, failures at 0,
// 1, 2, 3 and 4 seconds reach 5 and run the check, whereas a second failure at 6 seconds only
// resets the count.
void GroupBase::OnDialFailed(const asio::any_io_executor& executor, AdapterType type, const Error& err,
                             CheckFunc check) {
  if (Ignored(type) || err.Is(outbound::ErrNoSupport)) return;
  asio::co_spawn(
      executor,
      [self = Self(), text = err.Text(), check = std::move(check)]() -> Task<void> {
        // A refused connection skips the counter and runs the check on the first failure.
        if (text.find("connection refused") != std::string::npos) {
          co_await check();
          co_return;
        }
        // Serialises the counting, so failed_time_ is set and compared by one coroutine at a time.
        // It stays held while the check runs, so later failures wait here.
        co_await self->failed_test_mux_.Acquire();
        const int count = self->failed_times_.fetch_add(1) + 1;
        const auto now = std::chrono::steady_clock::now();
        if (count == 1) {
          log::Debugln("ProxyGroup: {} first failed", self->Name());
          self->failed_time_ = now;
        } else if (now - self->failed_time_ > std::chrono::milliseconds(self->test_timeout_)) {
          // The failure that finds the window expired is not counted itself; the next one becomes
          // the first of a new window.
          self->failed_times_.store(0);
        } else {
          log::Debugln("ProxyGroup: {} failed count: {}", self->Name(), count);
          if (count >= self->max_failed_times_) {
            log::Warnln("because {} failed multiple times, active health check", self->Name());
            co_await check();
          }
        }
        self->failed_test_mux_.Release();
      },
      asio::detached);
}

void GroupBase::OnDialSuccess() {
  // While a health check runs the counter is left alone; HealthCheck clears it at the end.
  if (!failed_testing_.load()) failed_times_.store(0);
}

Task<void> GroupBase::HealthCheck() {
  // The exchange lets one check run at a time. A second caller returns immediately, without
  // waiting for the running check's results.
  if (failed_testing_.exchange(true)) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto wg = std::make_shared<common::batch::WaitGroup>();
  for (const auto& p : providers_) {
    wg->Add();
    asio::co_spawn(
        executor,
        [p, wg]() -> Task<void> {
          co_await p->HealthCheck();
          wg->Done();
        },
        asio::detached);
  }
  // The group must stay alive across this wait, as its fields are written afterwards.
  co_await wg->Wait();
  failed_testing_.store(false);
  failed_times_.store(0);
}

// An empty check turns failure tracking off. Otherwise an error is reported both to OnDialFailed
// and to the caller.
Task<Result<constant::ConnPtr>> GroupBase::DialThrough(ProxyPtr member, const context::Context& ctx,
                                                        const constant::Metadata& m, CheckFunc check) {
  auto executor = co_await asio::this_coro::executor;
  const AdapterType member_type = member->Type();
  auto dial = member->DialContext(ctx, m);
  auto c = co_await std::move(dial);
  if (!c) {
    if (check) OnDialFailed(executor, member_type, c.error(), std::move(check));
    co_return c;
  }
  (*c)->AppendToChains(*this);
  // A connection with a handshake pending has not yet proved the member works, so the verdict is
  // left to its first write. One that needs no handshake is returned as it is, without touching
  // the counter.
  if (!check || !common::net::NeedHandshake(c->get())) co_return c;
  auto self = Self();
  co_return common::callback::NewFirstWriteCallBackConn(
      std::move(*c), [self, executor, member_type, check = std::move(check)](std::optional<Error> err) {
        if (err) {
          self->OnDialFailed(executor, member_type, *err, check);
        } else {
          self->OnDialSuccess();
        }
      });
}

// Works as DialThrough does for failures, but packet connections get no first-write callback, so a
// success here does not clear the counter.
Task<Result<constant::PacketConnPtr>> GroupBase::ListenThrough(ProxyPtr member, const context::Context& ctx,
                                                               const constant::Metadata& m, CheckFunc check) {
  auto executor = co_await asio::this_coro::executor;
  auto listen = member->ListenPacketContext(ctx, m);
  auto c = co_await std::move(listen);
  if (!c) {
    if (check) OnDialFailed(executor, member->Type(), c.error(), std::move(check));
    co_return c;
  }
  (*c)->AppendToChains(*this);
  co_return c;
}

}  // namespace zentra::adapter::outboundgroup
