#pragma once
// Pushes a parsed configuration into the running engine in one fixed order
// under the executor's own lock, reads the live general settings back, and
// closes what must be closed at shutdown. The services it drives are reached
// through the slot registry.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/coro/asio.h"
#include "common/coro/worker.h"
#include "config/config.h"
#include "constant/provider/provider.h"
#include "hub/slots/slots.h"
#include "log/log.h"

namespace zentra::hub::executor {

/// Held for the whole of an apply: two applies never overlap.
std::mutex& Lock();

void UpdateCertificates(const config::TLS& tls);
void UpdateExperimental(const config::Experimental& experimental);
void UpdateUsers(const std::vector<config::AuthUser>& users);
void UpdateGeneral(const config::General& general, bool log);
/// The NTP server address: "host:port", "[v6]:port"; "" when disabled.
std::string NTPAddress(const config::NTP& ntp);
void UpdateNTP(const config::NTP& ntp);
/// Forces the stored choice of every configured selectable group.
void PatchSelectGroup(const slots::ProxyMap& proxies);
void UpdateProfile(const config::Profile& profile, const slots::ProxyMap& proxies);
void UpdateUpdater(const config::General& general, const config::Controller& controller);
/// Closes TUN, stores the fake-IP state, logs "Halvex shutting down".
void Shutdown();
/// The general settings from the live state.
config::General GetGeneral();
/// Applies `general` without log lines; the returned step restores the old.
std::function<void()> TemporaryUpdateGeneral(const config::General& general);
/// Returns freed memory to the operating system.
void ReclaimMemory();

/// Logs the outcome of one provider's initial load; on success calls `loaded`.
void ReportProviderLoaded(const std::string& name, const Result<void>& result, bool rule_provider);
/// Called with each provider name whose initial load succeeded.
void SetProviderLoadedHook(std::function<void(const std::string&)> hook);

namespace detail {
template <class P>
Task<void> InitialLoad(P provider, bool rule_provider) {
  const std::string name = provider->Name();
  if (provider->VehicleType() == constant::provider::VehicleType::Compatible) {
    log::Infoln("Start initial compatible provider {}", name);
  } else {
    log::Infoln("Start initial provider {}", name);
  }
  Result<void> result = co_await provider->Initial();
  ReportProviderLoaded(name, result, rule_provider);
}
}  // namespace detail

/// Starts one task per provider and returns at once.
template <class Providers>
void LoadProvider(const Providers& providers, bool rule_providers) {
  for (const auto& [name, provider] : providers) {
    asio::co_spawn(common::coro::WorkerPool(), detail::InitialLoad(provider, rule_providers), asio::detached);
  }
}

/// Applies everything, in the fixed order; the force flag is not used.
template <class Config>
void ApplyConfig(const Config& cfg, bool /*force*/) {
  auto& s = slots::Get();
  std::lock_guard lock(Lock());
  log::SetLevel(static_cast<log::LogLevel>(cfg.General.LogLevel));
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
  LoadProvider(cfg.Providers, false);
  UpdateProfile(cfg.Profile, cfg.Proxies);
  LoadProvider(cfg.RuleProviders, true);
  ReclaimMemory();
  s.SetTunnelStatus(slots::TunnelStatus::Running);
  UpdateUpdater(cfg.General, cfg.Controller);
  s.ResetDNSConnections();
}

}  // namespace zentra::hub::executor
