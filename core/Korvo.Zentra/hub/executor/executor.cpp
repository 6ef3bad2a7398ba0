/*
 * Applies a configuration by calling the subsystems one after another, with the tunnel suspended
 * while proxies, rules and DNS are exchanged. The general settings live in two places: most go to
 * the subsystem that uses them, and a normalized copy is kept here under its own mutex. Reading
 * them back starts from that copy and overwrites what a subsystem or listener reports itself.
 * Provider loads and the memory clean-up on the I/O threads are started during an apply but finish
 * on their own, possibly after it has returned. The executor's lock and the mutex of the copy are
 * separate, and an apply takes the second while holding the first.
 */
#include "hub/executor/executor.h"

#include <atomic>
#include <memory>

#include "adapter/outboundgroup/groupbase.h"
#include "adapter/proxy.h"
#include "common/coro/asio.h"
#include "common/coro/io_pool.h"
#include "common/coro/worker.h"
#include "common/pool/buffer_pool.h"
#include "common/pool/free_pages.h"
#include "component/auth/auth.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "component/geodata/slots.h"
#include "component/http/http.h"
#include "component/iface/iface.h"
#include "component/keepalive/keepalive.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/resolver/resolver.h"
#include "component/resource/vehicle.h"
#include "component/sniffer/slots.h"
#include "component/tls/fingerprint.h"
#include "component/updater/slots.h"
#include "constant/provider/interface.h"
#include "dns/install.h"
#include "hub/events/slots.h"
#include "hub/executor/slots.h"
#include "listener/inbound/inbound.h"
#include "listener/listener.h"
#include "listener/portforward/portforward.h"
#include "ntp/service/service.h"
#include "rules/provider/provider.h"
#include "transport/quic/slots.h"
#include "tunnel/tunnel.h"

namespace zentra::hub::executor {
namespace {

// The general switches last written by UpdateGeneral: the live values of the
// settings that have no reader of their own.
std::mutex g_general_mu;
// Read and written under g_general_mu. Fields with a live reader elsewhere can be out of date
// here; GetGeneral replaces those.
config::General g_general;

// Takes the pointer by value so that the coroutine frame keeps the provider alive until its load
// ends, even if a later configuration has dropped it from the tables meanwhile.
Task<void> InitialLoad(std::shared_ptr<constant::provider::Provider> provider, bool rule_provider) {
  const std::string name = provider->Name();
  if (provider->VehicleType() == constant::provider::VehicleType::Compatible) {
    log::Infoln("Start initial compatible provider {}", name);
  } else {
    log::Infoln("Start initial provider {}", name);
  }
  Result<void> result = co_await provider->Initial();
  ReportProviderLoaded(name, result, rule_provider);
}

// A template because the two tables hold different provider types; both convert to the common base
// that InitialLoad takes.
template <class Table>
void LoadEach(const Table& providers, bool rule_providers) {
  for (const auto& [name, provider] : providers) {
    if (!provider) continue;
    std::shared_ptr<constant::provider::Provider> loadable = provider;
    // Detached: no one waits for the load, and its outcome shows up through ReportProviderLoaded
    // alone.
    asio::co_spawn(common::coro::WorkerPool(), InitialLoad(std::move(loadable), rule_providers), asio::detached);
  }
}

// Keep-alive (seconds) for dialed connections and, from the next listener
// on, for accepted ones.
void SetKeepAlive(std::int64_t idle, std::int64_t interval, bool disabled) {
  namespace keepalive = component::keepalive;
  keepalive::GlobalKeepAliveIdle.store(std::chrono::seconds(idle));
  keepalive::GlobalKeepAliveInterval.store(std::chrono::seconds(interval));
  keepalive::GlobalKeepAliveDisabled.store(disabled);
  listener::inbound::SetKeepAlive(std::chrono::seconds(idle), std::chrono::seconds(interval), disabled);
}

}  // namespace

void LoadProviders(const config::ProviderTable& providers) { LoadEach(providers, false); }
void LoadRuleProviders(const config::RuleProviderTable& providers) { LoadEach(providers, true); }

// The tunnel is suspended before the first table is replaced and set running again near the end,
// so traffic does not meet new proxies with old rules. Failures of single parts are logged and the
// apply goes on; there is no way back to the former configuration.
void ApplyConfig(const config::Config& cfg, bool /*force*/) {
  std::lock_guard lock(Lock());
  // First, so that the lines logged by the steps below already follow the new level.
  log::SetLevel(cfg.General.LogLevel);
  tunnel::OnSuspend();
  UpdateCertificates(cfg.TLS);
  UpdateExperimental(cfg.Experimental);
  UpdateUsers(cfg.Users);
  tunnel::UpdateProxies(cfg.Proxies, cfg.Providers);
  tunnel::SubRules subs;
  // The table is held by pointer and may be missing; the tunnel then gets an empty set.
  if (cfg.SubRules) subs.insert(cfg.SubRules->begin(), cfg.SubRules->end());
  tunnel::UpdateRules(cfg.Rules, std::move(subs), cfg.RuleProviders, cfg.SubRules);
  // A sniffer that cannot be set up does not stop the apply.
  if (auto sniffer = component::sniffer::slots::Update(cfg.Sniffer); !sniffer) {
    log::Warnln("initial sniffer failed, err:{}", sniffer.error().Text());
  }
  if (cfg.Sniffer.Enable) {
    log::Infoln("Sniffer is loaded and working");
  } else {
    log::Infoln("Sniffer is closed");
  }
  dns::SetHosts(cfg.Hosts);
  UpdateGeneral(cfg.General, true);
  UpdateNTP(cfg.NTP);
  dns::UpdateDNS(cfg.DNS, cfg.General.IPv6);
  listener::PatchTunnel(cfg.Tunnels, tunnel::Instance());
  tunnel::OnInnerLoading();
  // The engine's own requests (the in-process entry) go through the tunnel;
  // from the first configuration on the tunnel alone decides on them, also
  // while a later apply suspends it.
  listener::portforward::SetInnerTunnel(&tunnel::Instance());
  listener::portforward::SetInnerAccepts(nullptr);
  // The loads begin at once on other threads, so proxies, rules, DNS and the in-process entry have
  // to be in place by now.
  LoadProviders(cfg.Providers);
  // Comes after the new proxy table is in use, since it sets the stored choices on the groups of
  // that table.
  UpdateProfile(cfg.Profile, cfg.Proxies);
  LoadRuleProviders(cfg.RuleProviders);
  ReclaimMemory();
  tunnel::OnRunning();
  UpdateUpdater(cfg.General, cfg.Controller);
  component::resolver::ResetConnection();
}

std::mutex& Lock() {
  // Made on first use, which the language guards against races. It is not recursive: a function
  // called during an apply must not take it again.
  static std::mutex mu;
  return mu;
}

void UpdateCertificates(const config::TLS& tls) {
  // Starts from the reset state, so certificates of the former configuration that are no longer
  // listed do not stay.
  component::ca::ResetCertificate();
  for (const auto& cert : tls.CustomTrustCert) {
    if (auto added = component::ca::AddCertificate(cert); !added) log::Warnln("{}\nadd error: {}", cert, added.error().Text());
  }
}

void UpdateExperimental(const config::Experimental& experimental) {
  std::vector<std::string> quic_switches;
  if (experimental.QUICDisableGSO) quic_switches.emplace_back("NGTCP2_DISABLE_GSO");
  if (experimental.QUICDisableECN) quic_switches.emplace_back("NGTCP2_DISABLE_ECN");
  // The slot is left alone when neither switch is on.
  if (!quic_switches.empty()) transport::quic::slots::SetEnv(quic_switches);
  component::resolver::SetIP4PEnable(experimental.IP4PEnable);
}

void UpdateUsers(const std::vector<config::AuthUser>& users) {
  // Set for an empty list too, so that removing the last user takes effect; only the log line
  // depends on there being users.
  component::auth::Default()->SetAuthenticator(component::auth::NewAuthenticator(users));
  if (!users.empty()) log::Infoln("Authentication of local server updated");
}

// Sets the subsystems first and records the settings last. The temporary update calls it with
// log_on false to stay quiet. It does not take the executor's lock itself.
void UpdateGeneral(const config::General& general, bool log_on) {
  config::SetGeodataMode(general.GeodataMode);
  tunnel::SetMode(general.Mode);
  tunnel::SetFindProcessMode(general.FindProcessMode);
  component::resolver::SetDisableIPv6(!general.IPv6);
  component::dialer::SetTcpConcurrent(general.TCPConcurrent);
  if (log_on && general.TCPConcurrent) log::Infoln("Use tcp concurrent");
  listener::SetInboundTfoMPTCP(general.Inbound.InboundTfo, general.Inbound.InboundMPTCP);
  SetKeepAlive(general.KeepAliveIdle, general.KeepAliveInterval, general.DisableKeepAlive);
  adapter::SetUnifiedDelay(general.UnifiedDelay);
  component::dialer::OutboundInterfaceName.Store(general.Interface);
  component::dialer::OutboundRoutingMark.store(static_cast<std::int32_t>(general.RoutingMark));
  if (log_on && general.RoutingMark > 0) log::Infoln("Use routing mark: {:#x}", general.RoutingMark);
  // After the interface name has been stored, so that later lookups start afresh.
  component::iface::FlushCache();

  config::General live = general;
  // The short loader name is spelled out; other names pass unchanged. The recorded copy and the
  // geodata slot thus both see "memconservative".
  if (live.GeodataLoader == "memc") live.GeodataLoader = "memconservative";
  // Two names select "mph"; everything else, an empty name included, becomes "succinct".
  live.GeositeMatcher = (general.GeositeMatcher == "mph" || general.GeositeMatcher == "hybrid") ? "mph" : "succinct";
  component::geodata::slots::Set(live.GeoXUrl, live.GeodataMode, live.GeodataLoader, live.GeositeMatcher);
  component::http::SetUA(live.GlobalUA);
  component::resource::SetETag(live.ETagSupport);
  component::tls::SetGlobalFingerprint(live.GlobalClientFingerprint);
  // Held just for the move. The setters above run without it, so a reader on another thread can
  // see some new live values together with the old record. The copy is moved from here and must
  // not be used afterwards.
  std::lock_guard lock(g_general_mu);
  g_general = std::move(live);
}

std::string NTPAddress(const config::NTP& ntp) {
  if (!ntp.Enable) return "";
  // A colon marks an IPv6 address, which needs brackets before the port: 2001:db8::1 with port 123
  // gives [2001:db8::1]:123. The server must therefore be a bare host without a port.
  if (ntp.Server.find(':') != std::string::npos) return fmt::format("[{}]:{}", ntp.Server, ntp.Port);
  return fmt::format("{}:{}", ntp.Server, ntp.Port);
}

void UpdateNTP(const config::NTP& ntp) {
  if (ntp.Enable) {
    ntp::service::ReCreateNTPService(NTPAddress(ntp), ntp.Interval, ntp.DialerProxy, ntp.WriteToSystem);
  } else {
    // Switching NTP off goes through the same call with an empty address, so that a service left
    // from an earlier configuration is replaced too.
    ntp::service::ReCreateNTPService("", 0, "", false);
  }
}

// Walks the configured proxies, not the stored map, so choices for groups that no longer exist are
// ignored. Null entries and proxies that offer no selection are passed over.
void PatchSelectGroup(const config::ProxyTable& proxies) {
  auto stored = component::profile::cachefile::Cache().SelectedMap();
  if (!stored) return;
  for (const auto& [name, proxy] : proxies) {
    auto choice = stored->find(name);
    if (choice == stored->end() || !proxy) continue;
    if (auto* group = adapter::outboundgroup::AsSelectAble(*proxy)) group->ForceSet(choice->second);
  }
}

void UpdateProfile(const config::Profile& profile, const config::ProxyTable& proxies) {
  // The switch is set in both cases; when it is off, the stored choices are not looked at.
  component::profile::cachefile::SetStoreSelected(profile.StoreSelected);
  if (profile.StoreSelected) PatchSelectGroup(proxies);
}

void UpdateUpdater(const config::General& general, const config::Controller& controller) {
  namespace updater = component::updater::slots;
  updater::SetGeoAutoUpdate(general.GeoAutoUpdate, general.GeoUpdateInterval);
  updater::AutoDownloadUI(controller.ExternalUI, controller.ExternalUIURL, controller.ExternalUIName);
}

void Shutdown() {
  // Listeners go first, so that no new local connection arrives while DNS is being shut down.
  listener::Cleanup();
  dns::Shutdown();
  log::Warnln("Halvex shutting down");
}

// Copies the record, releases its mutex, and only then asks the subsystems, so no call into them
// is made with that mutex held. The result is not one atomic snapshot.
config::General GetGeneral() {
  config::General g;
  {
    std::lock_guard lock(g_general_mu);
    g = g_general;
  }
  const auto ports = listener::GetPorts();
  // The port numbers come from the listeners, not the configuration: a configured port whose
  // listener is not open is not reported as that port.
  g.Inbound.Port = ports.Port;
  g.Inbound.SocksPort = ports.SocksPort;
  g.Inbound.RedirPort = ports.RedirPort;
  g.Inbound.TProxyPort = ports.TProxyPort;
  g.Inbound.MixedPort = ports.MixedPort;
  g.Inbound.ShadowSocksConfig = ports.ShadowSocksConfig;
  g.Inbound.VmessConfig = ports.VmessConfig;
  g.Inbound.Tun = listener::ReportedTunConf(std::move(g.Inbound.Tun));
  auto users = component::auth::Default()->Authenticator();
  // Without an authenticator the list is empty.
  g.Inbound.Authentication = users ? users->Users() : std::vector<std::string>{};
  // The switches that the app's update action and PATCH /configs change
  // after the set-up are read where they live, not from the set-up's copy.
  g.Sniffing = tunnel::IsSniffing();
  g.Mode = tunnel::Mode();
  g.FindProcessMode = tunnel::GetFindProcessMode();
  g.UnifiedDelay = adapter::UnifiedDelay();
  g.TCPConcurrent = component::dialer::GetTcpConcurrent();
  g.Interface = component::dialer::OutboundInterfaceName.Load();
  g.LogLevel = log::Level();
  g.GeodataMode = config::GeodataMode();
  return g;
}

void PatchGeneral(const std::function<void(config::General&)>& change) {
  std::lock_guard lock(g_general_mu);
  // Runs under the mutex of the record, so the callback must not call GetGeneral, UpdateGeneral or
  // PatchGeneral, which would lock it a second time.
  change(g_general);
}

std::function<void()> TemporaryUpdateGeneral(const config::General& general) {
  // Read from the live state before the change, so the step restores switches as they stood,
  // including ones altered since the last apply. The step owns this copy; if the caller drops it
  // without calling it, the temporary settings stay.
  auto old = GetGeneral();
  UpdateGeneral(general, false);
  return [old = std::move(old)] { UpdateGeneral(old, false); };
}

void Install() {
  slots::TemporaryUpdateGeneral.Fill(TemporaryUpdateGeneral);
  // Asks at each call instead of keeping today's value, so a parse under temporary settings sees
  // those.
  slots::GeodataLoader.Fill([] { return GetGeneral().GeodataLoader; });
  slots::GeositeMatcher.Fill([] { return GetGeneral().GeositeMatcher; });
  rules::provider::SetTunnel({tunnel::RuleProviders, &tunnel::Instance().RuleUpdateCallback()});
}

namespace {

// Frees what the calling thread keeps for its next allocations.
void ReleaseThreadCaches() {
  // The pools come first, so that blocks which land in the thread's allocator cache on release are
  // flushed with it.
  common::pool::ReleaseIdle();
  common::pool::FlushThreadCache();
}

}  // namespace

void ReclaimMemory() {
  // Each I/O thread frees its own caches; the last one to finish returns
  // the free pages. Nothing waits for them.
  ReleaseThreadCaches();
  auto& pool = common::coro::IoPool::Get();
  // Shared by the posted tasks, as this function returns before they run. With four threads the
  // subtraction yields 4, 3, 2 and 1, and the task that gets 1 is the last.
  auto left = std::make_shared<std::atomic<std::size_t>>(pool.Size());
  for (std::size_t i = 0; i < pool.Size(); ++i)
    asio::post(pool.Context(i), [left] {
      ReleaseThreadCaches();
      if (left->fetch_sub(1) == 1) common::pool::ReturnFreePages();
    });
}

void ReportProviderLoaded(const std::string& name, const Result<void>& result, bool rule_provider) {
  if (!result) {
    log::Warnln("initial {} provider {} error: {}", rule_provider ? "rule" : "proxy", name, result.error().Text());
    // A failed load raises no event; the warning is its sole report.
    return;
  }
  events::slots::ProviderLoaded(name);
}

}  // namespace zentra::hub::executor
