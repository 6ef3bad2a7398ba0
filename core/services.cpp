// Fills the service slots of the kernel packages that have landed, so that an
// apply really reaches the tunnel, the certificate store and the proxy
// wrapper, and installs the push hooks that reach the app.

#include <algorithm>

#include "adapter/outbound/direct.h"
#include "adapter/outbound/register.h"
#include "adapter/outboundgroup/parser.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/provider/compatible.h"
#include "adapter/outbound/reject.h"
#include "adapter/parser.h"
#include "adapter/proxy.h"
#include "common/coro/worker.h"
#include "component/ca/ca.h"
#include "component/process/process.h"
#include "component/keepalive/keepalive.h"
#include "config/services.h"
#include "core/dispatcher.h"
#include "dns/install.h"
#include "hub/executor/executor.h"
#include "hub/route/route.h"
#include "hub/slots/slots.h"
#include "listener/inbound/inbound.h"
#include "listener/listener.h"
#include "listener/register.h"
#include "ntp/service/service.h"
#include "rules/provider/provider.h"
#include "rules/provider/rule_set.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/services.h"
#include "tunnel/tunnel.h"

namespace core {
namespace {

namespace config = zentra::config;
namespace outbound = zentra::adapter::outbound;
namespace slots = zentra::hub::slots;
namespace tunnel = zentra::tunnel;
using zentra::constant::AdapterType;

config::ProxyAdapterPtr NewBuiltin(AdapterType type) {
  switch (type) {
    case AdapterType::Direct: return outbound::NewDirect();
    case AdapterType::Reject: return outbound::NewReject();
    case AdapterType::RejectDrop: return outbound::NewRejectDrop();
    case AdapterType::Compatible: return outbound::NewCompatible();
    case AdapterType::Pass: return outbound::NewPass();
    default: return nullptr;
  }
}

void SetTunnelStatus(tunnel::TunnelStatus status) {
  switch (status) {
    case tunnel::TunnelStatus::Suspend: tunnel::OnSuspend(); break;
    case tunnel::TunnelStatus::Inner: tunnel::OnInnerLoading(); break;
    case tunnel::TunnelStatus::Running: tunnel::OnRunning(); break;
  }
}

zentra::Task<zentra::Result<std::uint16_t>> URLTest(zentra::constant::ProxyPtr proxy, std::string url,
                                                    std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  // The clock counts nanoseconds: a time-out of centuries (2^62 ms, say)
  // would wrap into the past and fail at once. Longer than a year is a year.
  timeout = std::min<std::chrono::milliseconds>(timeout, std::chrono::hours(24 * 366));
  auto [ctx, cancel] = zentra::context::WithTimeout(executor, zentra::context::Context::Background(), timeout);
  auto result = co_await proxy->URLTest(ctx, url, {});
  cancel();
  co_return result;
}

namespace group = zentra::adapter::outboundgroup;

// Groups of the kinds built here; load-balance and relay groups stay
// recorded (they carry no traffic) until their kinds land.
zentra::Result<config::ProxyAdapterPtr> ParseProxyGroup(const config::ValueMap& m, const config::ProxyTable& proxies,
                                                        config::ProviderTable& providers, const config::Names& all,
                                                        const config::Names& all_providers) {
  auto built = group::ParseProxyGroup(m, proxies, providers, all, all_providers);
  if (built || !built.error().Is(group::ErrKindNotBuilt)) return built;
  static const config::Services recording = config::RecordingServices();
  return recording.ParseProxyGroup(m, proxies, providers, all, all_providers);
}

zentra::Result<config::ProxyProviderPtr> NewCompatibleProvider(const std::string& name,
                                                               std::vector<config::ProxyPtr> proxies,
                                                               const config::HealthCheckOptions& o) {
  auto hc = zentra::adapter::provider::HealthCheck::New(proxies, o.URL, o.TimeoutMs, o.Interval, o.Lazy, {});
  auto p = zentra::adapter::provider::NewCompatibleProvider(name, std::move(proxies), std::move(hc));
  if (!p) return zentra::Fail(p.error());
  return config::ProxyProviderPtr(std::move(*p));
}

config::ProxyAdapterPtr NewSelector(const std::string& name, std::vector<config::ProxyProviderPtr> providers) {
  zentra::config::GroupCommonOption o;
  o.Name = name;
  // No filters, so it cannot fail.
  return *group::NewSelector(o, std::move(providers));
}

namespace provider = zentra::rules::provider;

// A "rule-set:" entry of a configuration list, as the parser hands it on.
class RuleSetMatcher final : public config::IPMatcher, public config::DomainMatcher {
 public:
  explicit RuleSetMatcher(const std::string& name) : name_(name), rule_(name, "", false, true) {}
  bool MatchIp(const zentra::common::netip::Addr& ip) const override { return rule_.MatchIp(ip); }
  bool MatchDomain(std::string_view host) const override { return rule_.MatchDomain(host); }
  std::string Describe() const override { return "rule-set:" + name_; }

 private:
  std::string name_;
  provider::RuleSet rule_;
};

zentra::Task<zentra::Result<tunnel::ProcessInfo>> FindProcessName(std::string network, zentra::common::netip::Addr ip,
                                                                   std::uint16_t port) {
  // The look-up reads the kernel's tables and walks /proc: worker-pool work.
  auto look_up = [network, ip, port] { return zentra::component::process::FindProcessName(network, ip, port); };
  auto owner = co_await zentra::common::coro::RunBlocking(std::move(look_up));
  if (!owner) co_return zentra::Fail(owner.error());
  co_return tunnel::ProcessInfo{owner->uid, owner->path};
}

}  // namespace

void InstallServices(Dispatcher& dispatcher) {
  outbound::RegisterProxyTypes();
  zentra::listener::RegisterInboundKinds();
  auto& parser = config::GetServices();
  parser.NewBuiltin = NewBuiltin;
  parser.NewProxy = [](config::ProxyAdapterPtr a) -> config::ProxyPtr {
    return zentra::adapter::WrapProxyAdapter(std::move(a));
  };
  parser.ParseProxy = [](const config::ValueMap& m) -> zentra::Result<config::ProxyPtr> {
    auto p = zentra::adapter::ParseProxy(m);
    if (!p) return zentra::Fail(p.error());
    return config::ProxyPtr(std::move(*p));
  };
  parser.ParseProxyGroup = ParseProxyGroup;
  parser.NewCompatibleProvider = NewCompatibleProvider;
  parser.NewSelector = NewSelector;
  parser.TemporaryUpdateGeneral = zentra::hub::executor::TemporaryUpdateGeneral;
  parser.GeodataLoader = [] { return zentra::hub::executor::GetGeneral().GeodataLoader; };
  parser.GeositeMatcher = [] { return zentra::hub::executor::GetGeneral().GeositeMatcher; };
  parser.SetFakeIPRange = [](const zentra::common::netip::Prefix& p) { tunnel::SetFakeIPRange(p); };
  parser.FakeIPRange = [] { return tunnel::FakeIPRange(); };
  parser.ParseRuleProvider = provider::ParseRuleProvider;
  parser.SetRuleProviderTunnel = [] {
    provider::SetTunnel({tunnel::RuleProviders, &tunnel::Instance().RuleUpdateCallback()});
  };
  parser.NewIPRuleSet = [](const std::string& name, const std::string&, bool, bool) -> config::IPMatcherPtr {
    return std::make_shared<RuleSetMatcher>(name);
  };
  parser.NewDomainRuleSet = [](const std::string& name, const std::string&, bool, bool) -> config::DomainMatcherPtr {
    return std::make_shared<RuleSetMatcher>(name);
  };
  tunnel::GetServices().FindProcessName = FindProcessName;

  auto& s = slots::Get();
  // Inbound listeners hand their connections to the one tunnel.
  zentra::listener::InstallSlots(tunnel::Instance());
  zentra::dns::InstallSlots();
  zentra::ntp::service::InstallSlots();
  zentra::hub::route::InstallSlots();
  s.SetTunnelStatus.Fill(SetTunnelStatus);
  s.SetMode.Fill([](config::TunnelMode m) { tunnel::SetMode(m); });
  s.SetFindProcessMode.Fill([](config::FindProcessMode m) { tunnel::SetFindProcessMode(m); });
  s.UpdateProxies.Fill([](const config::ProxyTable& proxies, const config::ProviderTable& providers) {
    tunnel::UpdateProxies(proxies, providers);
  });
  s.UpdateRules.Fill([](const std::vector<zentra::constant::RulePtr>& rules,
                        const std::shared_ptr<config::SubRuleTable>& sub_rules,
                        const config::RuleProviderTable& providers) {
    tunnel::SubRules subs;
    if (sub_rules) subs.insert(sub_rules->begin(), sub_rules->end());
    tunnel::UpdateRules(rules, std::move(subs), providers, sub_rules);
  });
  s.ProxiesWithProviders.Fill(tunnel::ProxiesWithProviders);
  s.ProxyProviders.Fill([] { return *tunnel::Providers(); });
  s.RuleProviders.Fill([] { return *tunnel::RuleProviders(); });
  s.ResetCertificate.Fill(zentra::component::ca::ResetCertificate);
  s.AddCertificate.Fill([](const std::string& pem) { return zentra::component::ca::AddCertificate(pem); });
  // Keep-alive (seconds) for dialed connections and, from the next listener
  // on, for accepted ones.
  s.SetKeepAlive.Fill([](std::int64_t idle, std::int64_t interval, bool disabled) {
    namespace keepalive = zentra::component::keepalive;
    keepalive::GlobalKeepAliveIdle.store(std::chrono::seconds(idle));
    keepalive::GlobalKeepAliveInterval.store(std::chrono::seconds(interval));
    keepalive::GlobalKeepAliveDisabled.store(disabled);
    zentra::listener::inbound::SetKeepAlive(std::chrono::seconds(idle), std::chrono::seconds(interval), disabled);
  });
  s.ConnectionsSnapshot.Fill([]() -> zentra::Result<std::string> {
    nlohmann::ordered_json j = zentra::tunnel::statistic::DefaultManager().GetSnapshot();
    return j.dump();
  });
  s.ConnectionIds.Fill([] {
    std::vector<std::string> ids;
    tunnel::statistic::DefaultManager().Range([&](const tunnel::statistic::TrackerPtr& t) {
      ids.push_back(t->ID());
      return true;
    });
    return ids;
  });
  s.CloseConnection.Fill([](const std::string& id) -> std::optional<zentra::Result<void>> {
    auto tracker = tunnel::statistic::DefaultManager().Get(id);
    if (!tracker) return std::nullopt;
    // The connection lives on its own I/O thread; it is closed there.
    tunnel::statistic::CloseOnOwner(std::move(tracker));
    return zentra::Result<void>{};
  });
  s.Selectable.Fill([](const zentra::constant::ProxyPtr& p) { return p && group::AsSelectAble(*p) != nullptr; });
  s.SelectSet.Fill([](const zentra::constant::ProxyPtr& p, const std::string& name) -> zentra::Task<zentra::Result<void>> {
    return group::AsSelectAble(*p)->Set(name);
  });
  s.SelectForceSet.Fill([](const zentra::constant::ProxyPtr& p, const std::string& name) {
    if (auto* g = group::AsSelectAble(*p)) g->ForceSet(name);
  });
  s.SetUnifiedDelay.Fill(zentra::adapter::SetUnifiedDelay);
  // The app's provider list: rule providers describe themselves; proxy
  // providers have no record here yet.
  s.ToExternalProvider.Fill([](const slots::ProviderRef& ref) -> std::optional<slots::ExternalProvider> {
    if (!ref.rule) return std::nullopt;
    const auto* own = provider::AsRuleProvider(*ref.rule);
    if (own == nullptr) return std::nullopt;
    slots::ExternalProvider e;
    e.Name = ref.rule->Name();
    e.Type = zentra::constant::provider::ProviderType::Rule;
    e.VehicleType = ref.rule->VehicleType();
    e.Count = static_cast<std::int64_t>(ref.rule->Count());
    if (const auto* rs = dynamic_cast<const provider::RuleSetProvider*>(own)) e.Path = rs->Vehicle()->Path();
    e.UpdatedAt = own->UpdatedAt();
    return e;
  });
  s.URLTest.Fill(URLTest);

  zentra::adapter::SetURLTestHook([&dispatcher](const std::string& url, const std::string& name, std::uint16_t delay) {
    nlohmann::ordered_json record;
    record["url"] = url;
    record["name"] = name;
    record["value"] = delay == 0 ? -1 : static_cast<int>(delay);
    dispatcher.Push(kMessageDelay, std::move(record));
  });
  zentra::hub::executor::SetProviderLoadedHook([&dispatcher](const std::string& name) { dispatcher.Push(kMessageLoaded, name); });
}

}  // namespace core
