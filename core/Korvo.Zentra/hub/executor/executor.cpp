#include "hub/executor/executor.h"

#include <malloc.h>

#include "common/coro/asio.h"
#include "common/coro/worker.h"
#include "component/http/http.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/resource/vehicle.h"
#include "constant/provider/interface.h"

namespace zentra::hub::executor {
namespace {

// The general switches last written by UpdateGeneral: the live values of the
// settings that have no reader of their own.
std::mutex g_general_mu;
config::General g_general;

std::mutex g_hook_mu;
std::function<void(const std::string&)> g_loaded_hook;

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

template <class Table>
void LoadEach(const Table& providers, bool rule_providers) {
  for (const auto& [name, provider] : providers) {
    if (!provider) continue;
    std::shared_ptr<constant::provider::Provider> loadable = provider;
    asio::co_spawn(common::coro::WorkerPool(), InitialLoad(std::move(loadable), rule_providers), asio::detached);
  }
}

}  // namespace

void LoadProviders(const config::ProviderTable& providers) { LoadEach(providers, false); }
void LoadRuleProviders(const config::RuleProviderTable& providers) { LoadEach(providers, true); }

void ApplyConfig(const config::Config& cfg, bool /*force*/) {
  auto& s = slots::Get();
  std::lock_guard lock(Lock());
  log::SetLevel(cfg.General.LogLevel);
  s.SetTunnelStatus(slots::TunnelStatus::Suspend);
  UpdateCertificates(cfg.TLS);
  UpdateExperimental(cfg.Experimental);
  UpdateUsers(cfg.Users);
  s.UpdateProxies(cfg.Proxies, cfg.Providers);
  s.UpdateRules(cfg.Rules, cfg.SubRules, cfg.RuleProviders);
  if (auto sniffer = s.UpdateSniffer(cfg.Sniffer); !sniffer) {
    log::Warnln("initial sniffer failed, err:{}", sniffer.error().Text());
  }
  if (cfg.Sniffer.Enable) {
    log::Infoln("Sniffer is loaded and working");
  } else {
    log::Infoln("Sniffer is closed");
  }
  s.SetHosts(cfg.Hosts);
  UpdateGeneral(cfg.General, true);
  UpdateNTP(cfg.NTP);
  s.UpdateDNS(cfg.DNS, cfg.General.IPv6);
  s.PatchTunnel(cfg.Tunnels);
  s.SetTunnelStatus(slots::TunnelStatus::Inner);
  s.SetInnerTunnel();
  LoadProviders(cfg.Providers);
  UpdateProfile(cfg.Profile, cfg.Proxies);
  LoadRuleProviders(cfg.RuleProviders);
  ReclaimMemory();
  s.SetTunnelStatus(slots::TunnelStatus::Running);
  UpdateUpdater(cfg.General, cfg.Controller);
  s.ResetDNSConnections();
}

std::mutex& Lock() {
  static std::mutex mu;
  return mu;
}

void UpdateCertificates(const config::TLS& tls) {
  auto& s = slots::Get();
  s.ResetCertificate();
  for (const auto& cert : tls.CustomTrustCert) {
    if (auto added = s.AddCertificate(cert); !added) log::Warnln("{}\nadd error: {}", cert, added.error().Text());
  }
}

void UpdateExperimental(const config::Experimental& experimental) {
  std::vector<std::string> quic_switches;
  if (experimental.QUICDisableGSO) quic_switches.emplace_back("QUIC_GO_DISABLE_GSO");
  if (experimental.QUICDisableECN) quic_switches.emplace_back("QUIC_GO_DISABLE_ECN");
  auto& s = slots::Get();
  if (!quic_switches.empty()) s.SetQUICEnv(quic_switches);
  s.SetIP4P(experimental.IP4PEnable);
}

void UpdateUsers(const std::vector<config::AuthUser>& users) {
  slots::Get().SetAuthenticator(users);
  if (!users.empty()) log::Infoln("Authentication of local server updated");
}

void UpdateGeneral(const config::General& general, bool log_on) {
  auto& s = slots::Get();
  config::SetGeodataMode(general.GeodataMode);
  s.SetMode(general.Mode);
  s.SetFindProcessMode(general.FindProcessMode);
  s.SetIPv6Disabled(!general.IPv6);
  s.SetTcpConcurrent(general.TCPConcurrent);
  if (log_on && general.TCPConcurrent) log::Infoln("Use tcp concurrent");
  s.SetInboundTfoMPTCP(general.Inbound.InboundTfo, general.Inbound.InboundMPTCP);
  s.SetKeepAlive(general.KeepAliveIdle, general.KeepAliveInterval, general.DisableKeepAlive);
  s.SetUnifiedDelay(general.UnifiedDelay);
  s.SetInterfaceName(general.Interface);
  s.SetRoutingMark(general.RoutingMark);
  if (log_on && general.RoutingMark > 0) log::Infoln("Use routing mark: {:#x}", general.RoutingMark);
  s.FlushInterfaces();

  config::General live = general;
  if (live.GeodataLoader == "memc") live.GeodataLoader = "memconservative";
  live.GeositeMatcher = (general.GeositeMatcher == "mph" || general.GeositeMatcher == "hybrid") ? "mph" : "succinct";
  s.SetGeodata(live.GeoXUrl, live.GeodataMode, live.GeodataLoader, live.GeositeMatcher);
  component::http::SetUA(live.GlobalUA);
  component::resource::SetETag(live.ETagSupport);
  s.SetGlobalFingerprint(live.GlobalClientFingerprint);
  std::lock_guard lock(g_general_mu);
  g_general = std::move(live);
}

std::string NTPAddress(const config::NTP& ntp) {
  if (!ntp.Enable) return "";
  if (ntp.Server.find(':') != std::string::npos) return fmt::format("[{}]:{}", ntp.Server, ntp.Port);
  return fmt::format("{}:{}", ntp.Server, ntp.Port);
}

void UpdateNTP(const config::NTP& ntp) {
  if (ntp.Enable) {
    slots::Get().ReCreateNTP(NTPAddress(ntp), ntp.Interval, ntp.DialerProxy, ntp.WriteToSystem);
  } else {
    slots::Get().ReCreateNTP("", 0, "", false);
  }
}

void PatchSelectGroup(const config::ProxyTable& proxies) {
  auto& s = slots::Get();
  auto stored = component::profile::cachefile::Cache().SelectedMap();
  if (!stored) return;
  for (const auto& [name, proxy] : proxies) {
    auto choice = stored->find(name);
    if (choice == stored->end() || !s.Selectable(proxy)) continue;
    s.SelectForceSet(proxy, choice->second);
  }
}

void UpdateProfile(const config::Profile& profile, const config::ProxyTable& proxies) {
  component::profile::cachefile::SetStoreSelected(profile.StoreSelected);
  if (profile.StoreSelected) PatchSelectGroup(proxies);
}

void UpdateUpdater(const config::General& general, const config::Controller& controller) {
  auto& s = slots::Get();
  s.SetGeoAutoUpdate(general.GeoAutoUpdate, general.GeoUpdateInterval);
  s.UpdateUI(controller.ExternalUI, controller.ExternalUIURL, controller.ExternalUIName);
}

void Shutdown() {
  auto& s = slots::Get();
  s.CloseTun();
  s.StoreFakePoolState();
  log::Warnln("Halvex shutting down");
}

config::General GetGeneral() {
  auto& s = slots::Get();
  config::General g;
  {
    std::lock_guard lock(g_general_mu);
    g = g_general;
  }
  const auto ports = s.GetPorts();
  g.Inbound.Port = ports.Port;
  g.Inbound.SocksPort = ports.SocksPort;
  g.Inbound.RedirPort = ports.RedirPort;
  g.Inbound.TProxyPort = ports.TProxyPort;
  g.Inbound.MixedPort = ports.MixedPort;
  g.Inbound.ShadowSocksConfig = ports.ShadowSocksConfig;
  g.Inbound.VmessConfig = ports.VmessConfig;
  g.Inbound.Authentication = s.AuthUsers();
  g.Sniffing = s.Sniffing();
  g.LogLevel = log::Level();
  g.GeodataMode = config::GeodataMode();
  return g;
}

std::function<void()> TemporaryUpdateGeneral(const config::General& general) {
  auto old = GetGeneral();
  UpdateGeneral(general, false);
  return [old = std::move(old)] { UpdateGeneral(old, false); };
}

void ReclaimMemory() { malloc_trim(0); }

void SetProviderLoadedHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(g_hook_mu);
  g_loaded_hook = std::move(hook);
}

void ReportProviderLoaded(const std::string& name, const Result<void>& result, bool rule_provider) {
  if (!result) {
    log::Warnln("initial {} provider {} error: {}", rule_provider ? "rule" : "proxy", name, result.error().Text());
    return;
  }
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_loaded_hook;
  }
  if (hook) hook(name);
}

}  // namespace zentra::hub::executor
