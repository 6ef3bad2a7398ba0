#pragma once
// Bookkeeping of the classic inbounds (HTTP, SOCKS, mixed ports), of the
// port-forward set and of the named inbounds of the "listeners" list: keeps at
// most one running instance of each family or name, brings it in line with a
// new value and reports what is open. Every family opens through the
// inbound-kind registry.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "constant/listener.h"
#include "constant/tunnel.h"

namespace zentra::listener {

void SetAllowLan(bool allow);
void SetBindAddress(std::string host);
bool AllowLan();
std::string BindAddress();

/// The address a classic port listens on.
std::string GenAddr(const std::string& bind, std::int64_t port, bool allow_lan);
/// True when the address has no port, an empty one or "0".
bool PortIsZero(const std::string& addr);

/// Each opens its family on `port` (closing it on 0); a family that cannot
/// open stays closed, and the error (also logged) is the result.
Result<void> ReCreateHTTP(std::int64_t port, constant::Tunnel& tunnel);
Result<void> ReCreateSocks(std::int64_t port, constant::Tunnel& tunnel);
Result<void> ReCreateMixed(std::int64_t port, constant::Tunnel& tunnel);
/// The redirect and transparent-proxy families: a TCP worker and a
/// transparent UDP companion (whose failure is only a warning).
Result<void> ReCreateRedir(std::int64_t port, constant::Tunnel& tunnel);
Result<void> ReCreateTProxy(std::int64_t port, constant::Tunnel& tunnel);
/// The Shadowsocks server of an "ss-config" URL ("method:password@host:port");
/// an empty or unparsable text closes it.
Result<void> ReCreateShadowSocks(const std::string& ss_config, constant::Tunnel& tunnel);
/// The VMess server of a "vmess-config" URL ("scheme://user:uuid@host:port",
/// alter id 1); an empty or unparsable text closes it.
Result<void> ReCreateVmess(const std::string& vmess_config, constant::Tunnel& tunnel);

/// The TUN family: with settings equal (after sorting) to the last applied
/// ones while a TUN inbound runs, only reloads it; otherwise closes it and,
/// when enabled, starts a new one. The settings become the last applied ones
/// (with enable off after a failed start, whose error is logged and returned).
Result<void> ReCreateTun(zentra::config::Tun settings, constant::Tunnel& tunnel);
/// The running TUN inbound's settings, else the last applied ones.
zentra::config::Tun GetTunConf();
/// What the engine reports as its TUN settings when `given` is the last
/// configured section: the running inbound's, else `given`, but off when the
/// last start of these same settings failed.
zentra::config::Tun ReportedTunConf(zentra::config::Tun given);
/// Closes the TUN inbound (engine shutdown).
void Cleanup();

/// What the open classic listeners report.
struct Ports {
  std::int64_t Port = 0, SocksPort = 0, RedirPort = 0, TProxyPort = 0, MixedPort = 0;
  std::string ShadowSocksConfig, VmessConfig;
};
Ports GetPorts();
/// Closes every classic family; port forwards keep running. The order:
/// SOCKS, HTTP, redirect, transparent proxy and mixed (each TCP, then UDP),
/// then TUN, ShadowSocks, VMess and TUIC.
void StopListener();
/// Tests: `observer` is told each slot that `StopListener` closes, as it
/// closes it ("SOCKS TCP", "SOCKS UDP", "HTTP", ..., "Tuic").
void SetStopObserver(std::function<void(std::string_view)> observer);

/// Brings the running port forwards in line with `tunnels`.
void PatchTunnel(const std::vector<zentra::config::Tunnel>& tunnels, constant::Tunnel& tunnel);

/// Brings the running named inbounds in line with `listeners`: an unchanged
/// one (equal configuration) keeps running, a changed one is closed and its
/// successor listens on `tunnel`; a start failure is logged ("Listener %s
/// listen err: %s") and leaves the name without an inbound. With `drop_old`,
/// running ones no longer named are closed. `StopListener` leaves them.
void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& listeners,
                           constant::Tunnel& tunnel, bool drop_old);

/// The inbound settings the classic listeners read when they build addresses
/// and check sources.
struct InboundSettings {
  bool AllowLan = false;
  std::string BindAddress;
  zentra::config::Prefixes SkipAuthPrefixes, LanAllowedIPs, LanDisAllowedIPs;
};
void SetInboundSettings(const InboundSettings& in);
/// The families `ReCreateListeners` opens, as bits of its `report` mask.
enum Family : unsigned {
  kHTTP = 1u << 0, kSocks = 1u << 1, kRedir = 1u << 2, kTProxy = 1u << 3, kMixed = 1u << 4,
  kShadowSocks = 1u << 5, kVmess = 1u << 6, kTun = 1u << 7, kTuic = 1u << 8,
  kAllFamilies = (1u << 9) - 1,
};
/// Re-creates every classic family from `in` (HTTP, SOCKS, redirect,
/// transparent-proxy and mixed ports, the Shadowsocks and VMess servers, TUN
/// and the TUIC server), handing traffic to `tunnel`. The result holds the
/// errors of the families in `report` that could not open, one line each;
/// the others' failures are only logged.
Result<void> ReCreateListeners(const zentra::config::Inbound& in, constant::Tunnel& tunnel,
                               unsigned report = kAllFamilies);
/// TCP fast open and multipath TCP for the listeners opened from now on.
void SetInboundTfoMPTCP(bool tfo, bool mptcp);

}  // namespace zentra::listener
