#include "tunnel/tunnel.h"

#include <mutex>

namespace zentra::tunnel {
namespace {

std::atomic<TunnelStatus> g_status{TunnelStatus::Suspend};
std::atomic<TunnelMode> g_mode{TunnelMode::Rule};
std::atomic<FindProcessMode> g_find{FindProcessMode::Strict};

std::mutex g_mu;  // guards the replaceable values below
common::netip::Prefix g_fake_range;
std::shared_ptr<const ProxyTable> g_proxies = std::make_shared<ProxyTable>();

}  // namespace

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

void UpdateProxies(ProxyTable proxies) {
  auto next = std::make_shared<const ProxyTable>(std::move(proxies));
  std::lock_guard lock(g_mu);
  g_proxies = std::move(next);
}
std::shared_ptr<const ProxyTable> Proxies() {
  std::lock_guard lock(g_mu);
  return g_proxies;
}

bool IsHandle(constant::Type inbound) {
  switch (g_status.load()) {
    case TunnelStatus::Running: return true;
    case TunnelStatus::Inner: return inbound == constant::Type::INNER;
    case TunnelStatus::Suspend: return false;
  }
  return false;
}

}  // namespace zentra::tunnel
