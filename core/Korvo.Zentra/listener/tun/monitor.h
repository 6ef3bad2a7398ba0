#pragma once
// Monitors of the system's network: the network-update monitor reports
// route, address and link changes; the default-interface monitor follows the
// system's default interface (never the TUN device) and calls back when it
// changes. Linux reads rtnetlink; the macOS form is not built yet and never
// reports a change.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "listener/tun/handler.h"

namespace zentra::listener::tun {

class NetworkUpdateMonitor {
 public:
  virtual ~NetworkUpdateMonitor() = default;
  virtual Result<void> Start() = 0;
  virtual Result<void> Close() = 0;
  /// `fn` runs on the monitor's task after each batch of changes.
  virtual void OnUpdate(std::function<void()> fn) = 0;
};
using NetworkUpdateMonitorPtr = std::shared_ptr<NetworkUpdateMonitor>;
NetworkUpdateMonitorPtr NewNetworkUpdateMonitor();

class DefaultInterfaceMonitor final : public DefaultInterfaceSource,
                                      public std::enable_shared_from_this<DefaultInterfaceMonitor> {
 public:
  /// `exclude` is the TUN device's name, which never counts as default.
  DefaultInterfaceMonitor(NetworkUpdateMonitorPtr updates, std::string exclude, bool override_android_vpn);
  Result<void> Start();
  Result<void> Close();
  /// `fn(name)` runs when the default interface changes; empty when lost.
  void RegisterCallback(std::function<void(const std::string&)> fn);
  std::string DefaultInterfaceName() const override;
  /// Reads the system's default interface again, calling back on a change.
  void Check();

 private:
  NetworkUpdateMonitorPtr updates_;
  std::string exclude_;
  mutable std::mutex mu_;
  std::string current_;
  std::vector<std::function<void(const std::string&)>> callbacks_;
};

/// The interface of the main table's default route (IPv4, else IPv6) other
/// than `exclude`; empty when there is none.
std::string SystemDefaultInterface(const std::string& exclude);

}  // namespace zentra::listener::tun
