/*
 * Implements two groups that choose a member by health-check results. URLTestGroup takes the
 * fastest member and reuses that choice for a short time; Fallback takes the first one that is
 * alive and decides anew on every call. Both accept a pinned name through Set or ForceSet, but
 * url-test keeps a dead pin and merely passes over it, while fallback clears it. The dial methods
 * hand DialThrough a check callback that runs the group's health check.
 */
#include "adapter/outboundgroup/urltest.h"

#include <nlohmann/json.hpp>

#include "adapter/outboundgroup/selector.h"
#include "common/utils/ranges.h"

namespace zentra::adapter::outboundgroup {

using Clock = std::chrono::steady_clock;

namespace {

// The record keys url-test and fallback share.
void FillPinned(nlohmann::json& j, std::string now, std::vector<std::string> all, const std::string& test_url,
                const std::string& expected, const std::string& fixed, bool hidden, const std::string& icon) {
  j["now"] = std::move(now);
  j["all"] = std::move(all);
  j["testUrl"] = test_url;
  j["expectedStatus"] = expected;
  j["fixed"] = fixed;
  j["hidden"] = hidden;
  j["icon"] = icon;
}

}  // namespace

// ---- url-test

URLTestGroup::URLTestGroup(const config::GroupCommonOption& o, GroupBaseOption base, std::uint16_t tolerance)
    : GroupBase(std::move(base)),
      test_url_(o.URL),
      expected_status_(o.ExpectedStatus),
      tolerance_(tolerance),
      disable_udp_(o.DisableUDP),
      hidden_(o.Hidden),
      icon_(o.Icon) {}

Result<std::shared_ptr<URLTestGroup>> NewURLTest(const config::GroupCommonOption& option,
                                                 std::vector<ProxyProviderPtr> providers, std::uint16_t tolerance) {
  auto base = GroupBase::Validate(BaseOptionOf(option, constant::AdapterType::URLTest, std::move(providers)));
  if (!base) return Fail(base.error());
  return std::make_shared<URLTestGroup>(option, std::move(*base), tolerance);
}

// Called by Fast with fast_mu_ held, which is what protects fast_node_ here. selected_mu_ is taken
// inside, so the lock order is fast_mu_ first, then selected_mu_.
ProxyPtr URLTestGroup::Choose(bool touch) const {
  Members members = GetProxies(touch);
  std::string selected;
  {
    std::lock_guard lock(selected_mu_);
    selected = selected_;
  }
  // A live pin wins regardless of delay and also becomes fast_node_, so later comparisons start
  // from it. A dead pin stays stored and counts again once its member is alive.
  if (!selected.empty()) {
    for (const auto& p : *members) {
      if (p->Name() == selected && p->AliveForTestUrl(test_url_)) {
        fast_node_ = p;
        return p;
      }
    }
  }
  // The first member is the starting point; a later one replaces it only when alive and strictly
  // faster, so equal delays keep the earlier member.
  ProxyPtr candidate = members->front();
  std::uint16_t best = candidate->LastDelayForTestUrl(test_url_);
  bool present = false;
  const std::string current = fast_node_ ? fast_node_->Name() : std::string();
  for (std::size_t i = 1; i < members->size(); ++i) {
    const auto& p = (*members)[i];
    if (fast_node_ && p->Name() == current) present = true;
    if (!p->AliveForTestUrl(test_url_)) continue;
    if (auto d = p->LastDelayForTestUrl(test_url_); d < best) {
      candidate = p;
      best = d;
    }
  }
  // The sum is taken in 32 bits, so a large tolerance cannot wrap around.
  if (!fast_node_ || !present || !fast_node_->AliveForTestUrl(test_url_) ||
      std::uint32_t{fast_node_->LastDelayForTestUrl(test_url_)} >
          std::uint32_t{candidate->LastDelayForTestUrl(test_url_)} + tolerance_) {
    // Reached when the previous node is unset, was not met in the loop, is dead, or is slower than
    // the candidate by more than the tolerance. With 500 against 450, a tolerance of 100 keeps the
    // old node because 500 is not above 550; a tolerance of 0 switches.
    fast_node_ = candidate;
  }
  return fast_node_;
}

// Reuses the last choice while it is younger than kFastReuse, so a burst of calls does not scan
// the members each time. The lock is held during Choose, so concurrent callers wait and then share
// one result.
ProxyPtr URLTestGroup::Fast(bool touch) const {
  ProxyPtr result;
  bool shared = false;
  {
    std::lock_guard lock(fast_mu_);
    if (fast_at_ && fast_result_ && Clock::now() - *fast_at_ < kFastReuse) {
      result = fast_result_;
      shared = true;
    } else {
      result = Choose(touch);
      fast_result_ = result;
      fast_at_ = Clock::now();
    }
  }
  // A shared choice may have been made without touching.
  if (shared && touch) {
    // Choose was skipped and with it the touching in GetProxies, so it is made up for here.
    for (const auto& p : Providers()) p->Touch();
  }
  return result;
}

// Drops only the reused result. fast_node_ stays, so the tolerance still applies to the next
// choice.
void URLTestGroup::ResetFast() const {
  std::lock_guard lock(fast_mu_);
  fast_at_.reset();
  fast_result_.reset();
}

std::string URLTestGroup::Now() const { return Fast(false)->Name(); }

Task<Result<void>> URLTestGroup::Set(std::string name) {
  if (!FindByName(*GetProxies(false), name)) co_return Fail(Error("proxy not exist"));
  {
    // Released before ResetFast takes fast_mu_. Holding both in this order would be the reverse of
    // Fast and Choose and could deadlock.
    std::lock_guard lock(selected_mu_);
    selected_ = std::move(name);
  }
  ResetFast();
  co_return Result<void>{};
}

void URLTestGroup::ForceSet(std::string name) {
  {
    std::lock_guard lock(selected_mu_);
    selected_ = std::move(name);
  }
  // Without this the old choice would still be served until kFastReuse has passed.
  ResetFast();
}

Task<void> URLTestGroup::HealthCheckAndReset() {
  // The first reset makes calls during the check choose anew; the second drops what they stored,
  // so the fresh delays count at once.
  ResetFast();
  co_await HealthCheck();
  ResetFast();
}

CheckFunc URLTestGroup::Check() {
  // The callback shares ownership, so the group lives at least as long as it does. This requires a
  // group held by a shared pointer, as NewURLTest creates it.
  auto self = std::static_pointer_cast<URLTestGroup>(shared_from_this());
  return [self]() { return self->HealthCheckAndReset(); };
}

Task<Result<constant::ConnPtr>> URLTestGroup::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  return DialThrough(Fast(true), ctx, m, Check());
}

Task<Result<constant::PacketConnPtr>> URLTestGroup::ListenPacketContext(const context::Context& ctx,
                                                                        const constant::Metadata& m) {
  return ListenThrough(Fast(true), ctx, m, Check());
}

bool URLTestGroup::SupportUDP() const { return !disable_udp_ && Fast(false)->SupportUDP(); }

bool URLTestGroup::IsL3Protocol(const constant::Metadata& m) const { return Fast(false)->IsL3Protocol(m); }

Task<Result<std::map<std::string, std::uint16_t>>> URLTestGroup::URLTest(const context::Context& ctx, std::string,
                                                                         constant::ExpectedStatus expected) {
  // The caller's URL is ignored: choices read results recorded for test_url_, so a test of another
  // URL would not affect them.
  return GroupBase::URLTest(ctx, test_url_, std::move(expected));
}

void URLTestGroup::FillJSON(nlohmann::json& j) const {
  std::string fixed;
  {
    // Copied in its own scope because Now() below may lock selected_mu_ again through Choose, and
    // the mutex is not recursive.
    std::lock_guard lock(selected_mu_);
    fixed = selected_;
  }
  FillPinned(j, Now(), MemberNames(), test_url_, expected_status_, fixed, hidden_, icon_);
}

// ---- fallback

Fallback::Fallback(const config::GroupCommonOption& o, GroupBaseOption base)
    : GroupBase(std::move(base)),
      disable_udp_(o.DisableUDP),
      test_url_(o.URL),
      expected_status_(o.ExpectedStatus),
      hidden_(o.Hidden),
      icon_(o.Icon) {}

Result<std::shared_ptr<Fallback>> NewFallback(const config::GroupCommonOption& option,
                                              std::vector<ProxyProviderPtr> providers) {
  auto base = GroupBase::Validate(BaseOptionOf(option, constant::AdapterType::Fallback, std::move(providers)));
  if (!base) return Fail(base.error());
  return std::make_shared<Fallback>(option, std::move(*base));
}

ProxyPtr Fallback::FindAliveProxy(bool touch) const {
  Members members = GetProxies(touch);
  // Held for the whole search, since a lookup may clear the pin; this is why even Now() can change
  // the state.
  std::lock_guard lock(selected_mu_);
  for (const auto& p : *members) {
    if (!selected_.empty()) {
      // Members before the pin are skipped even when alive. With members a, b, c and b pinned but
      // dead, c is tried next; if c is dead too, the first member a is returned.
      if (p->Name() != selected_) continue;
      if (p->AliveForTestUrl(test_url_)) return p;
      // A dead pin lets go; the search goes on after its position.
      selected_.clear();
      continue;
    }
    if (p->AliveForTestUrl(test_url_)) return p;
  }
  return members->front();
}

std::string Fallback::Now() const { return FindAliveProxy(false)->Name(); }

Task<Result<void>> Fallback::Set(std::string name) {
  auto member = FindByName(*GetProxies(false), name);
  if (!member) co_return Fail(Error("proxy not exist"));
  {
    // Unlocked again before the test below, as a mutex must not be held while the coroutine is
    // suspended.
    std::lock_guard lock(selected_mu_);
    selected_ = std::move(name);
  }
  // A pin on a member marked dead would be cleared by the next lookup, so it is tested first to
  // give it a chance to count as alive. The test is limited to 5 seconds and its result is
  // ignored: Set succeeds either way.
  if (!member->AliveForTestUrl(test_url_)) {
    auto expected = common::utils::NewUnsignedRanges<std::uint16_t>(expected_status_);
    auto executor = co_await asio::this_coro::executor;
    auto [ctx, cancel] = context::WithTimeout(executor, context::Context::Background(), std::chrono::seconds(5));
    auto test = member->URLTest(ctx, test_url_, expected ? *expected : constant::ExpectedStatus{});
    (void)co_await std::move(test);
    cancel();
  }
  co_return Result<void>{};
}

void Fallback::ForceSet(std::string name) {
  std::lock_guard lock(selected_mu_);
  // No test is run here, so a pinned member that is dead loses the pin at the next lookup.
  selected_ = std::move(name);
}

CheckFunc Fallback::Check() {
  auto self = std::static_pointer_cast<Fallback>(shared_from_this());
  return [self]() { return self->HealthCheck(); };
}

Task<Result<constant::ConnPtr>> Fallback::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  return DialThrough(FindAliveProxy(true), ctx, m, Check());
}

// Packet failures are not counted for fallback.
Task<Result<constant::PacketConnPtr>> Fallback::ListenPacketContext(const context::Context& ctx,
                                                                    const constant::Metadata& m) {
  return ListenThrough(FindAliveProxy(true), ctx, m);
}

bool Fallback::SupportUDP() const { return !disable_udp_ && FindAliveProxy(false)->SupportUDP(); }

bool Fallback::IsL3Protocol(const constant::Metadata& m) const { return FindAliveProxy(false)->IsL3Protocol(m); }

void Fallback::FillJSON(nlohmann::json& j) const {
  // Read before `fixed`, so the record does not show a pin that has just been cleared, and outside
  // the lock, because Now() takes the same mutex.
  std::string now = Now();  // may let go of a dead pin first
  std::string fixed;
  {
    std::lock_guard lock(selected_mu_);
    fixed = selected_;
  }
  FillPinned(j, std::move(now), MemberNames(), test_url_, expected_status_, fixed, hidden_, icon_);
}

}  // namespace zentra::adapter::outboundgroup
