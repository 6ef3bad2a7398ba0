#pragma once
// Bookkeeping of the classic inbounds (HTTP, SOCKS, mixed ports) and of the
// port-forward set: keeps at most one running instance of each family, brings
// it in line with a new value and reports what is open.

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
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

/// What the open classic listeners report.
struct Ports {
  std::int64_t Port = 0, SocksPort = 0, RedirPort = 0, TProxyPort = 0, MixedPort = 0;
  std::string ShadowSocksConfig, VmessConfig;
};
Ports GetPorts();
/// Closes every classic family; port forwards keep running.
void StopListener();

/// Brings the running port forwards in line with `tunnels`.
void PatchTunnel(const std::vector<config::Tunnel>& tunnels, constant::Tunnel& tunnel);

/// The inbound settings the classic listeners read when they build addresses
/// and check sources.
struct InboundSettings {
  bool AllowLan = false;
  std::string BindAddress;
  config::Prefixes SkipAuthPrefixes, LanAllowedIPs, LanDisAllowedIPs;
};
void SetInboundSettings(const InboundSettings& in);
/// Re-creates the HTTP, SOCKS and mixed ports of `in`, handing traffic to `tunnel`.
/// Every classic family from `in`; the errors of those that could not open,
/// one line each.
Result<void> ReCreateListeners(const config::Inbound& in, constant::Tunnel& tunnel);
/// TCP fast open and multipath TCP for the listeners opened from now on.
void SetInboundTfoMPTCP(bool tfo, bool mptcp);

}  // namespace zentra::listener
