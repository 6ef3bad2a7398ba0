/*
 * Routes traffic through the one member chosen by name. Only the name is stored, under a mutex,
 * and SelectedProxy looks it up in the current member list on each use, so the choice survives a
 * change of members. Dialing asks with touch set to true, while status queries pass false.
 */
#include "adapter/outboundgroup/selector.h"

#include <nlohmann/json.hpp>

#include "constant/test_url.h"

namespace zentra::adapter::outboundgroup {

// Also used by the url-test and fallback groups. Options missing here, such as the URL and the UDP
// switch, are read by each group's constructor.
GroupBaseOption BaseOptionOf(const config::GroupCommonOption& o, constant::AdapterType type,
                             std::vector<ProxyProviderPtr> providers) {
  GroupBaseOption b;
  b.Name = o.Name;
  b.Type = type;
  b.Filter = o.Filter;
  b.ExcludeFilter = o.ExcludeFilter;
  b.ExcludeType = o.ExcludeType;
  b.TestTimeout = o.TestTimeout;
  b.MaxFailedTimes = o.MaxFailedTimes;
  b.Providers = std::move(providers);
  return b;
}

Selector::Selector(const config::GroupCommonOption& o, GroupBaseOption base)
    : GroupBase(std::move(base)), disable_udp_(o.DisableUDP), test_url_(o.URL), hidden_(o.Hidden), icon_(o.Icon) {}

Result<std::shared_ptr<Selector>> NewSelector(const config::GroupCommonOption& option,
                                              std::vector<ProxyProviderPtr> providers) {
  auto base = GroupBase::Validate(BaseOptionOf(option, constant::AdapterType::Selector, std::move(providers)));
  if (!base) return Fail(base.error());
  return std::make_shared<Selector>(option, std::move(*base));
}

ProxyPtr Selector::SelectedProxy(bool touch) const {
  // The name is copied under the lock and looked up after it, so the lock is held only briefly.
  // The initial name "COMPATIBLE" normally matches nobody, which makes the first member the
  // default.
  Members members = GetProxies(touch);
  std::string selected;
  {
    std::lock_guard lock(mu_);
    selected = selected_;
  }
  if (auto p = FindByName(*members, selected)) return p;
  return members->front();
}

std::string Selector::Now() const { return SelectedProxy(false)->Name(); }

Task<Result<void>> Selector::Set(std::string name) {
  // Refuses an unknown name before anything is stored, so a failed call keeps the previous choice.
  if (!FindByName(*GetProxies(false), name)) co_return Fail(Error("proxy not exist"));
  std::lock_guard lock(mu_);
  selected_ = std::move(name);
  co_return Result<void>{};
}

// Stores the name unchecked. If no member bears it the first one is used, and the name takes
// effect once such a member appears.
void Selector::ForceSet(std::string name) {
  std::lock_guard lock(mu_);
  selected_ = std::move(name);
}

Task<Result<constant::ConnPtr>> Selector::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  return DialThrough(SelectedProxy(true), ctx, m);
}

Task<Result<constant::PacketConnPtr>> Selector::ListenPacketContext(const context::Context& ctx,
                                                                    const constant::Metadata& m) {
  return ListenThrough(SelectedProxy(true), ctx, m);
}

bool Selector::SupportUDP() const { return !disable_udp_ && SelectedProxy(false)->SupportUDP(); }

bool Selector::IsL3Protocol(const constant::Metadata& m) const { return SelectedProxy(false)->IsL3Protocol(m); }

void Selector::FillJSON(nlohmann::json& j) const {
  j["now"] = Now();
  j["all"] = MemberNames();
  // The default URL is written as an empty string; only a different one is shown.
  j["testUrl"] = test_url_ == constant::DefaultTestURL() ? std::string() : test_url_;
  j["hidden"] = hidden_;
  j["icon"] = icon_;
}

}  // namespace zentra::adapter::outboundgroup
