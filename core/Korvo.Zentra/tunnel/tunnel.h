#pragma once
// The tunnel's shared state: run status, routing mode, process look-up mode,
// the fake-IP range and the proxy table, each read without a lock by every
// connection task.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/netip/addr.h"
#include "constant/adapters.h"
#include "constant/enums.h"
#include "tunnel/mode/mode.h"

namespace zentra::tunnel {

using mode::String;

/// Case-insensitive; "invalid mode" (the target unchanged) otherwise.
Result<void> UnmarshalText(std::string_view text, TunnelMode& mode);

enum class TunnelStatus : std::int32_t { Suspend = 0, Inner = 1, Running = 2 };
std::string_view String(TunnelStatus s);

void OnSuspend();
void OnInnerLoading();
void OnRunning();
TunnelStatus Status();

void SetMode(TunnelMode m);
TunnelMode Mode();
void SetFindProcessMode(FindProcessMode m);
FindProcessMode GetFindProcessMode();

void SetFakeIPRange(common::netip::Prefix p);
common::netip::Prefix FakeIPRange();

using ProxyTable = std::map<std::string, constant::ProxyPtr>;
/// Installs a new proxy table whole; readers keep the one they took.
void UpdateProxies(ProxyTable proxies);
std::shared_ptr<const ProxyTable> Proxies();

/// Whether traffic from an inbound of this type passes now: everything while
/// running, only the engine's own while inner, nothing while suspended.
bool IsHandle(constant::Type inbound);

}  // namespace zentra::tunnel
