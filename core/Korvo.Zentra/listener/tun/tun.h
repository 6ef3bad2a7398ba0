#pragma once
// The TUN inbound: opens the TUN device (or adopts an open descriptor), lays
// the stack over it with the TUN handler, points the system's routes at it
// with auto-route, and with auto-detect-interface installs the dialer's
// interface finder that keeps the engine's own sockets off the device. At
// most one inbound owns that finder.

#include <memory>
#include <string>
#include <vector>

#include "constant/tunnel.h"
#include "listener/inbound/inbound.h"
#include "listener/tun/config.h"
#include "listener/tun/device.h"
#include "listener/tun/handler.h"
#include "listener/tun/monitor.h"
#include "listener/tun/stack.h"

namespace zentra::listener::tun {

inline const Error ErrTwoAutoDetect{"not allowed two tun listener using auto-detect-interface"};

class Listener {
 public:
  ~Listener();
  /// Closes the stack, the device and the monitors, trying all; the error
  /// of the last one that failed.
  Result<void> Close();
  /// Puts its dialer finder back when the slot was emptied meanwhile.
  void OnReload();
  /// "name(inet4,inet6), mtu: 9000, auto route: true, auto redir: false, ip stack: System".
  const std::string& Address() const { return addr_str_; }
  /// The settings as `New` adjusted them (device name filled in).
  const Tun& Config() const { return options_; }
  const std::string& TunName() const { return tun_name_; }
  const std::vector<std::string>& DnsServers() const { return dns_servers_; }
  Stack* GetStack() const { return stack_.get(); }
  const Handler& GetHandler() const { return *handler_; }

 private:
  friend Result<std::unique_ptr<Listener>> New(Tun, constant::Tunnel&, inbound::Additions);
  Listener() = default;
  bool closed_ = false;
  Tun options_;
  std::shared_ptr<Handler> handler_;
  std::string tun_name_, addr_str_;
  DevicePtr device_;
  StackPtr stack_;
  NetworkUpdateMonitorPtr network_monitor_;
  std::shared_ptr<DefaultInterfaceMonitor> interface_monitor_;
  std::shared_ptr<component::dialer::InterfaceFinder> finder_;
  std::vector<std::string> dns_servers_;
};
using ListenerPtr = std::unique_ptr<Listener>;

/// Starts a TUN inbound; without additions its records carry "DEFAULT-TUN".
/// On failure everything already opened is closed.
Result<ListenerPtr> New(Tun options, constant::Tunnel& tunnel, inbound::Additions additions = {});

/// The next free "utun" name; "utun" when the interfaces cannot be listed.
/// `list` replaces the system's interface list.
std::string CalculateInterfaceName(const std::string& base,
                                   const std::function<Result<std::vector<std::string>>()>& list = InterfaceNames);
/// "utun" and a number that fits 16 bits; warns otherwise.
bool CheckTunName(const std::string& name);
/// One dns-hijack text ("udp://any:53", "10.0.0.1:53").
Result<AddrPort> ParseHijack(std::string text);

}  // namespace zentra::listener::tun
