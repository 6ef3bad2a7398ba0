// Installs the engine's subsystems at start-up (each fills its own slots and
// registries through its `Install()`) and fills the slots that reach the app.

#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>

#include "adapter/install.h"
#include "component/loopback/detector.h"
#include "adapter/outboundgroup/install.h"
#include "adapter/provider/install.h"
#include "adapter/provider/provider.h"
#include "adapter/provider/slots.h"
#include "common/coro/io_pool.h"
#include "common/coro/worker.h"
#include "component/process/process.h"
#include "component/process/slots.h"
#include "component/sniffer/install.h"
#include "config/services.h"
#include "core/geodata_services.h"
#include "core/dispatcher.h"
#include "dns/install.h"
#include "transport/quic/install.h"
#include "hub/executor/executor.h"
#include "hub/events/slots.h"
#include "hub/route/route.h"
#include "listener/portforward/portforward.h"
#include "listener/register.h"
#include "rules/provider/provider.h"
#include "tunnel/tunnel.h"

namespace core {
namespace {

namespace tunnel = zentra::tunnel;
namespace rule_provider = zentra::rules::provider;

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

// The side load is awaited where the action runs: the provider's state has
// its own lock and the parsing goes to the worker pool.
zentra::Task<std::optional<zentra::Result<void>>> SideUpdateProvider(proxyprovider::ProviderRef ref, std::string data) {
  if (auto set = std::dynamic_pointer_cast<proxyprovider::ProxySetProvider>(ref.proxy)) {
    auto updated = set->SideUpdate(std::move(data));
    co_return co_await std::move(updated);
  }
  if (auto rules = std::dynamic_pointer_cast<rule_provider::RuleSetProvider>(ref.rule)) {
    auto updated = rules->SideUpdate(std::move(data));
    co_return co_await std::move(updated);
  }
  co_return std::nullopt;
}

zentra::Task<zentra::Result<zentra::component::process::ProcessInfo>> FindProcessName(
    std::string network, zentra::common::netip::Addr ip, std::uint16_t port, zentra::common::netip::Addr in,
    std::uint16_t inPort) {
  namespace process = zentra::component::process;
  // Most look-ups are answered by a few calls that return at once (the
  // socket's diagnostics, a descriptor an earlier look-up read): those run
  // here. The rest reads /proc on the worker pool; when all that remains is a
  // walk of every process and one ran just before, it waits here, on a
  // timer, not on a worker.
  auto step = process::FindProcessStep(network, ip, port, in, inPort, std::nullopt, true);
  for (;;) {
    if (!step) co_return zentra::Fail(step.error());
    if (step->owner) co_return process::ProcessInfo{step->owner->uid, std::move(step->owner->path)};
    if (step->retryAt) {
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer timer(ex, *step->retryAt);
      auto waited = timer.async_wait(boost::asio::use_awaitable);
      co_await std::move(waited);
    }
    auto socket = step->socket;
    auto look_up = [&, socket] { return process::FindProcessStep(network, ip, port, in, inPort, socket, false); };
    step = co_await zentra::common::coro::RunBlocking(std::move(look_up));
  }
}

}  // namespace

void InstallServices(Dispatcher& dispatcher) {
  // The engine's own stream dials are known to the tunnel, which refuses a
  // chain that keeps coming back to the engine's inbounds.
  zentra::component::loopback::WatchOwnDials();
  zentra::adapter::Install();
  zentra::adapter::outboundgroup::Install();
  zentra::adapter::provider::Install();
  zentra::listener::RegisterInboundKinds();
  zentra::hub::executor::Install();
  InstallGeodata(zentra::config::GetServices());
  zentra::component::process::slots::FindProcessName.Fill(FindProcessName);
  // The app's provider list: the proxy and rule providers fetched through a
  // vehicle (file or HTTP) describe themselves; inline ones are none of it.
  zentra::adapter::provider::slots::ToExternal.Fill(
      [](const zentra::adapter::provider::ProviderRef& ref) -> std::optional<zentra::adapter::provider::ExternalProvider> {
        if (ref.proxy) return ProxySetRecord(ref);
        if (!ref.rule) return std::nullopt;
        const auto* own = rule_provider::AsRuleProvider(*ref.rule);
        const auto* rs = dynamic_cast<const rule_provider::RuleSetProvider*>(own);
        if (rs == nullptr) return std::nullopt;
        zentra::adapter::provider::ExternalProvider e;
        e.Name = ref.rule->Name();
        e.Type = zentra::constant::provider::ProviderType::Rule;
        e.VehicleType = ref.rule->VehicleType();
        e.Count = static_cast<std::int64_t>(ref.rule->Count());
        e.Path = rs->Vehicle()->Path();
        e.UpdatedAt = rs->UpdatedAt();
        return e;
      });
  zentra::adapter::provider::slots::SideUpdate.Fill(SideUpdateProvider);
  zentra::dns::Install();
  zentra::transport::quic::Install();
  zentra::component::sniffer::Install();
  zentra::hub::route::Install();
  // The engine's own requests (the in-process entry) go through the one tunnel.
  zentra::listener::portforward::SetInnerTunnel(&tunnel::Instance());
  // Before the first configuration is applied the tunnel is suspended: the
  // engine's own downloads (geodata the rules need) are dialled directly.
  // The first apply withdraws this.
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
  // New connections come in bursts: their records go out in batches.
  events::RequestStarted.Fill(
      [&dispatcher](const events::JsonRecord& record) { dispatcher.PushBatched(kMessageRequest, record); });
}

}  // namespace core
