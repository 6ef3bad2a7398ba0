#pragma once
// Bookkeeping of the classic inbounds (HTTP, SOCKS, mixed ports) and of the
// port-forward set: keeps at most one running instance of each family, brings
// it in line with a new value and reports what is open.

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "constant/tunnel.h"
#include "hub/slots/slots.h"

namespace zentra::listener {

void SetAllowLan(bool allow);
void SetBindAddress(std::string host);
bool AllowLan();
std::string BindAddress();

/// The address a classic port listens on.
std::string GenAddr(const std::string& bind, std::int64_t port, bool allow_lan);
/// True when the address has no port, an empty one or "0".
bool PortIsZero(const std::string& addr);

void ReCreateHTTP(std::int64_t port, constant::Tunnel& tunnel);
void ReCreateSocks(std::int64_t port, constant::Tunnel& tunnel);
void ReCreateMixed(std::int64_t port, constant::Tunnel& tunnel);

hub::slots::Ports GetPorts();
/// Closes every classic family; port forwards keep running.
void StopListener();

/// Brings the running port forwards in line with `tunnels`.
void PatchTunnel(const std::vector<config::Tunnel>& tunnels, constant::Tunnel& tunnel);

/// Fills the listener slots of the service registry, handing traffic to
/// `tunnel` (which must live for the process), and makes it the in-process
/// entry's tunnel.
void InstallSlots(constant::Tunnel& tunnel);

}  // namespace zentra::listener
