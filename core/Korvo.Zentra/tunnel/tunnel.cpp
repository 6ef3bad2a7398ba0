/*
 * Holds the process-wide state of the tunnel: its status and mode, the fake-IP range, the proxy
 * and rule tables, and the sniffer. Updates build a new immutable table and swap it in under
 * `ConfigLock`, while the getters here load a pointer without that lock and keep their snapshot
 * for as long as they hold it. `IsHandle` and `IsSniffing` turn this state into the decisions the
 * connection roads ask for first. `TunnelInstance` adds no state per object; it passes its calls
 * on to the free functions.
 */
#include "tunnel/tunnel.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/xsync/published.h"
#include "tunnel/routing.h"
#include "common/xsync/atomic_shared.h"

namespace zentra::tunnel {
namespace {

std::atomic<TunnelStatus> g_status{TunnelStatus::Suspend};
std::atomic<TunnelMode> g_mode{TunnelMode::Rule};
std::atomic<FindProcessMode> g_find{FindProcessMode::Strict};

std::mutex g_mu;  // guards the fake-IP range
common::netip::Prefix g_fake_range;

// A table read on every connection on every I/O thread: a load takes one
// count on the table and writes no lock bit that the other threads write (an
// atomic shared pointer's load takes one).
template <class T>
class Snapshot {
 public:
  explicit Snapshot(std::shared_ptr<const T> v) : v_(std::move(v)) {}
  // Copies the pointer out, so a reader goes on with the table it got even if `store` replaces it
  // meanwhile.
  std::shared_ptr<const T> load() const { return *v_.Look(); }
  void store(std::shared_ptr<const T> v) { v_.Store(std::move(v)); }

 private:
  common::xsync::Published<std::shared_ptr<const T>> v_;
};

Snapshot<ProxyTable> g_proxies{std::make_shared<const ProxyTable>()};
Snapshot<ProxyProviderTable> g_providers{std::make_shared<const ProxyProviderTable>()};
Snapshot<Rules> g_rules{std::make_shared<const Rules>()};
Snapshot<SubRules> g_sub_rules{std::make_shared<const SubRules>()};
Snapshot<RuleProviderTable> g_rule_providers{std::make_shared<const RuleProviderTable>()};
zentra::common::xsync::AtomicShared<SnifferDispatcher> g_sniffer;
// Kept apart from the dispatcher so that sniffing can be switched off and on without replacing it.
std::atomic<bool> g_sniffing{false};

}  // namespace

// The update functions hold this exclusively while they swap related tables. The getters do not
// take it, so two loads in a row, such as `Proxies` and then `Providers`, can come from different
// updates unless the caller holds it shared.
std::shared_mutex& ConfigLock() {
  static std::shared_mutex mu;
  return mu;
}

// `mode` is written only when the text parses; on failure it keeps its old value.
Result<void> UnmarshalText(std::string_view text, TunnelMode& mode) {
  auto parsed = mode::ParseTunnelMode(text);
  if (!parsed) return Fail(parsed.error());
  mode = *parsed;
  return {};
}

std::string_view String(TunnelStatus s) {
  switch (s) {
    case TunnelStatus::Suspend: return "suspend";
    case TunnelStatus::Inner: return "inner";
    case TunnelStatus::Running: return "running";
  }
  // Reached only by a value outside the enumeration.
  return "Unknown";
}

void OnSuspend() { g_status.store(TunnelStatus::Suspend); }
void OnInnerLoading() { g_status.store(TunnelStatus::Inner); }
void OnRunning() { g_status.store(TunnelStatus::Running); }
TunnelStatus Status() { return g_status.load(); }

void SetMode(TunnelMode m) { g_mode.store(m); }
TunnelMode Mode() { return g_mode.load(); }
void SetFindProcessMode(FindProcessMode m) { g_find.store(m); }
FindProcessMode GetFindProcessMode() { return g_find.load(); }

void SetFakeIPRange(common::netip::Prefix p) {
  std::lock_guard lock(g_mu);
  g_fake_range = std::move(p);
}
common::netip::Prefix FakeIPRange() {
  std::lock_guard lock(g_mu);
  return g_fake_range;
}

// Also replaces the provider table with an empty one; providers set earlier do not survive this
// call.
void UpdateProxies(ProxyTable proxies) { UpdateProxies(std::move(proxies), {}); }

void UpdateProxies(ProxyTable proxies, ProxyProviderTable providers) {
  // The tables are built before the lock is taken, so it is held only for the pointer swaps.
  auto p = std::make_shared<const ProxyTable>(std::move(proxies));
  auto pp = std::make_shared<const ProxyProviderTable>(std::move(providers));
  std::unique_lock lock(ConfigLock());
  g_proxies.store(std::move(p));
  g_providers.store(std::move(pp));
}
std::shared_ptr<const ProxyTable> Proxies() { return g_proxies.load(); }
std::shared_ptr<const ProxyProviderTable> Providers() { return g_providers.load(); }

void UpdateRules(Rules rules, SubRules sub_rules, RuleProviderTable providers,
                 std::shared_ptr<const void> keep_alive) {
  auto r = std::make_shared<const Rules>(std::move(rules));
  auto held = std::make_shared<const std::pair<SubRules, std::shared_ptr<const void>>>(
      std::move(sub_rules), std::move(keep_alive));
  // An aliasing pointer: it points at the sub-rules but owns the whole pair. `keep_alive` is
  // therefore released only after this table has been replaced and the last reader has dropped its
  // snapshot.
  std::shared_ptr<const SubRules> s(held, &held->first);
  auto p = std::make_shared<const RuleProviderTable>(std::move(providers));
  std::unique_lock lock(ConfigLock());
  g_rules.store(std::move(r));
  g_sub_rules.store(std::move(s));
  g_rule_providers.store(std::move(p));
}
std::shared_ptr<const Rules> GetRulesTable() { return g_rules.load(); }
std::shared_ptr<const SubRules> GetSubRules() { return g_sub_rules.load(); }
std::shared_ptr<const RuleProviderTable> RuleProviders() { return g_rule_providers.load(); }

// Merges into a copy, so the published table is untouched. A provider's proxy replaces an entry of
// the same name, and between providers the one visited later wins. Null providers and null proxies
// are skipped.
ProxyTable ProxiesWithProviders() {
  ProxyTable all = *Proxies();
  for (const auto& [_, provider] : *Providers()) {
    if (!provider) continue;
    for (auto& proxy : provider->Proxies()) {
      if (proxy) all[proxy->Name()] = proxy;
    }
  }
  return all;
}

void UpdateSniffer(SnifferDispatcherPtr dispatcher) {
  // Read before the dispatcher is moved into the slot below, after which the parameter is empty.
  const bool enabled = dispatcher && dispatcher->Enable();
  std::unique_lock lock(ConfigLock());
  g_sniffer.store(std::move(dispatcher));
  g_sniffing.store(enabled);
}

void SetSniffing(bool on) {
  auto s = g_sniffer.load();
  // Without an enabled dispatcher the call changes nothing, whether it asks for on or off.
  if (!s || !s->Enable()) return;
  std::unique_lock lock(ConfigLock());
  g_sniffing.store(on);
}

// Tests the flag first, so with sniffing off no dispatcher is loaded. The dispatcher's own setting
// is asked again each time, as it may differ from when the flag was set.
bool IsSniffing() {
  if (!g_sniffing.load()) return false;
  auto s = g_sniffer.load();
  return s && s->Enable();
}
// May be null, even right after `IsSniffing` returned true, because an update can come between the
// two calls; callers check the pointer.
SnifferDispatcherPtr Sniffer() { return g_sniffer.load(); }

// While the status is Inner, only connections of type INNER pass; a connection from any other
// inbound is refused until Running.
bool IsHandle(constant::Type inbound) {
  switch (g_status.load()) {
    case TunnelStatus::Running: return true;
    case TunnelStatus::Inner: return inbound == constant::Type::INNER;
    case TunnelStatus::Suspend: return false;
  }
  return false;
}

Task<void> TunnelInstance::HandleTCPConn(common::net::ConnPtr conn, constant::MetadataPtr metadata) {
  co_await HandleTCP(std::move(conn), std::move(metadata));
}

Task<Result<constant::DialedStream>> TunnelInstance::DialTCP(constant::MetadataPtr metadata,
                                                             std::span<const std::byte> first) {
  co_return co_await DialTCPStream(std::move(metadata), first);
}

void TunnelInstance::HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) {
  HandleUDP(std::move(packet), std::move(metadata));
}

// The `tunnel::` prefix matters: without it the name would find this member and the call would
// recurse.
bool TunnelInstance::HasUDPRoom() { return tunnel::HasUDPRoom(); }
Task<void> TunnelInstance::WaitUDPRoom() { return tunnel::WaitUDPRoom(); }

constant::NatTable& TunnelInstance::NatTable() { return UDPNatTable(); }
void TunnelInstance::EndUDPSession(std::string_view key) { EndUDPSessionOf(key); }

std::map<std::string, constant::provider::ProxyProviderPtr> TunnelInstance::Providers() const {
  // Returns a copy of the whole map, so the caller may keep or change it without affecting the
  // published table.
  return *tunnel::Providers();
}
std::map<std::string, constant::provider::RuleProviderPtr> TunnelInstance::RuleProviders() const {
  return *tunnel::RuleProviders();
}
common::utils::CallbackList<constant::provider::RuleProviderPtr>& TunnelInstance::RuleUpdateCallback() {
  // One list for the process, created on first use, so callbacks registered through any instance
  // end up together.
  static common::utils::CallbackList<constant::provider::RuleProviderPtr> callback;
  return callback;
}

TunnelInstance& Instance() {
  static TunnelInstance instance;
  return instance;
}

}  // namespace zentra::tunnel
