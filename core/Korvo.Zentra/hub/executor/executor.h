#pragma once
// Pushes a parsed configuration into the running engine in one fixed order
// under the executor's own lock, reads the live general settings back, and
// closes what must be closed at shutdown. It calls the subsystems that exist
// directly, and the slots of those still to come (their own slots headers).

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/parser.h"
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
void PatchSelectGroup(const config::ProxyTable& proxies);
void UpdateProfile(const config::Profile& profile, const config::ProxyTable& proxies);
void UpdateUpdater(const config::General& general, const config::Controller& controller);
/// Closes TUN, stores the fake-IP state, logs "Halvex shutting down".
void Shutdown();
/// The general settings from the live state.
config::General GetGeneral();
/// Changes the record of the general settings in force that `GetGeneral`
/// reports where no live switch holds them (IPv6, TUN), after a change in
/// place (the app's update action, PATCH /configs).
void PatchGeneral(const std::function<void(config::General&)>& change);
/// Applies `general` without log lines; the returned step restores the old.
std::function<void()> TemporaryUpdateGeneral(const config::General& general);
/// Fills the slots of hub/executor/slots.h (the general settings a parse runs
/// under) and gives the rule providers their view of the running tunnel.
void Install();
/// Frees the idle blocks of the pools and the allocator's caches and returns
/// free pages to the operating system; the I/O threads do their part soon
/// after it returns.
void ReclaimMemory();

/// Logs the outcome of one provider's initial load; on success reports the
/// provider as loaded (hub/events/slots.h).
void ReportProviderLoaded(const std::string& name, const Result<void>& result, bool rule_provider);

/// Starts one initial-load task per provider and returns at once. A
/// provider that has no loading of its own (not a `constant::provider`
/// provider) has nothing to load and is skipped.
void LoadProviders(const config::ProviderTable& providers);
void LoadRuleProviders(const config::RuleProviderTable& providers);

/// Applies everything, in the fixed order; the force flag is not used.
void ApplyConfig(const config::Config& cfg, bool force);

}  // namespace zentra::hub::executor
