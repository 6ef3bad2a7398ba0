// Installs the engine's subsystems that need it at start-up (registries, the
// parser's services, the system resolver) and fills the event slots that
// reach the app.

#include <optional>

#include <boost/asio/use_future.hpp>

#include <algorithm>

#include "adapter/outbound/direct.h"
#include "adapter/outbound/register.h"
#include "adapter/outboundgroup/parser.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/provider/compatible.h"
#include "adapter/provider/provider.h"
#include "common/coro/io_pool.h"
#include "adapter/outbound/reject.h"
#include "adapter/parser.h"
#include "adapter/proxy.h"
#include "adapter/provider/slots.h"
#include "common/coro/worker.h"
#include "component/process/process.h"
#include "component/process/slots.h"
#include "component/sniffer/install.h"
#include "config/services.h"
#include "core/geodata_services.h"
#include "core/dispatcher.h"
#include "dns/install.h"
#include "hub/executor/executor.h"
#include "hub/events/slots.h"
#include "hub/route/route.h"
#include "listener/portforward/portforward.h"
#include "listener/register.h"
#include "rules/provider/provider.h"
#include "rules/provider/rule_set.h"
#include "tunnel/tunnel.h"

namespace core {
namespace {

namespace config = zentra::config;
namespace outbound = zentra::adapter::outbound;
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

namespace proxyprovider = zentra::adapter::provider;

// The record of a file or HTTP proxy provider; none for other kinds.
std::optional<proxyprovider::ExternalProvider> ProxySetRecord(const proxyprovider::ProviderRef& ref) {
  auto* set = dynamic_cast<proxyprovider::ProxySetProvider*>(ref.proxy.get());
  if (set == nullptr) return std::nullopt;
  proxyprovider::ExternalProvider out;
  out.Name = set->Name();
  out.Type = set->Type();
  out.VehicleType = set->VehicleType();
  out.Count = static_cast<std::int64_t>(set->Count());
  out.Path = set->Path();
  out.UpdatedAt = set->UpdatedAt();
  out.Subscription = set->Subscription();
  return out;
}

// The side load runs on a pool thread other than the caller's, which waits.
std::optional<zentra::Result<void>> SideUpdateProvider(const proxyprovider::ProviderRef& ref, const std::string& data) {
  auto set = std::dynamic_pointer_cast<proxyprovider::ProxySetProvider>(ref.proxy);
  if (!set) return std::nullopt;
  auto& pool = zentra::common::coro::IoPool::Get();
  auto* current = zentra::common::coro::IoPool::Current();
  auto* target = &pool.Next();
  if (target == current) target = &pool.Next();
  auto done = asio::co_spawn(*target, set->SideUpdate(data), asio::use_future);
  return done.get();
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

zentra::Task<zentra::Result<zentra::component::process::ProcessInfo>> FindProcessName(std::string network, zentra::common::netip::Addr ip,
                                                                   std::uint16_t port) {
  // The look-up reads the kernel's tables and walks /proc: worker-pool work.
  auto look_up = [network, ip, port] { return zentra::component::process::FindProcessName(network, ip, port); };
  auto owner = co_await zentra::common::coro::RunBlocking(std::move(look_up));
  if (!owner) co_return zentra::Fail(owner.error());
  co_return zentra::component::process::ProcessInfo{owner->uid, owner->path};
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
  parser.ParseProxyProvider = [](const std::string& name, const config::ValueMap& m) {
    return proxyprovider::ParseProxyProvider(name, m);
  };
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
  InstallGeodata(parser);
  zentra::component::process::slots::FindProcessName.Fill(FindProcessName);
  // The app's provider list: file and HTTP proxy providers and rule
  // providers describe themselves.
  zentra::adapter::provider::slots::ToExternal.Fill(
      [](const zentra::adapter::provider::ProviderRef& ref) -> std::optional<zentra::adapter::provider::ExternalProvider> {
        if (ref.proxy) return ProxySetRecord(ref);
        if (!ref.rule) return std::nullopt;
        const auto* own = provider::AsRuleProvider(*ref.rule);
        if (own == nullptr) return std::nullopt;
        zentra::adapter::provider::ExternalProvider e;
        e.Name = ref.rule->Name();
        e.Type = zentra::constant::provider::ProviderType::Rule;
        e.VehicleType = ref.rule->VehicleType();
        e.Count = static_cast<std::int64_t>(ref.rule->Count());
        if (const auto* rs = dynamic_cast<const provider::RuleSetProvider*>(own)) e.Path = rs->Vehicle()->Path();
        e.UpdatedAt = own->UpdatedAt();
        return e;
      });
  zentra::adapter::provider::slots::SideUpdate.Fill(SideUpdateProvider);
  zentra::dns::Install();
  zentra::component::sniffer::Install();
  zentra::hub::route::Install();
  // The engine's own requests (the in-process entry) go through the one tunnel.
  zentra::listener::portforward::SetInnerTunnel(&tunnel::Instance());
  // Before the first configuration is applied the tunnel is suspended: the
  // engine's own downloads (geodata the rules need) are dialled directly.
  zentra::listener::portforward::SetInnerAccepts(
      [] { return tunnel::Status() != tunnel::TunnelStatus::Suspend; });

  // What the engine reports as it happens goes to the app.
  namespace events = zentra::hub::events::slots;
  events::DelayTested.Fill([&dispatcher](const std::string& url, const std::string& name, std::uint16_t delay) {
    nlohmann::ordered_json record;
    record["url"] = url;
    record["name"] = name;
    record["value"] = delay == 0 ? -1 : static_cast<int>(delay);
    dispatcher.Push(kMessageDelay, std::move(record));
  });
  events::ProviderLoaded.Fill([&dispatcher](const std::string& name) { dispatcher.Push(kMessageLoaded, name); });
  events::RequestStarted.Fill(
      [&dispatcher](const nlohmann::ordered_json& record) { dispatcher.Push(kMessageRequest, record); });
}

}  // namespace core
