#pragma once

// The DNS servers of the default network service. While the proxy runs in TUN
// mode with automatic system DNS on, a fixed resolver is added to the
// service's servers; otherwise, and at exit, the list that was there is put
// back. The list before the change is written down with its service until it
// is restored, so that a crash does not leave the resolver behind: the next
// start restores it to that same service.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/common/command_runner.h"
#include "app/proxy/system_proxy.h"

namespace app::proxy {

/// The resolver added to the servers of the default service.
inline constexpr const char* kFixedResolver = "1.1.1.1";

/// The programs the DNS part runs: by name, found on the search path.
struct DnsPrograms {
  std::string route = "route";
  std::string networksetup = "networksetup";
};

class SystemDns {
 public:
  /// `statePath` keeps the saved list while it is changed; `privateRoot` is
  /// the app's home directory it lies in.
  SystemDns(common::CommandRunner& runner, DnsPrograms programs, std::string statePath, std::string privateRoot,
            std::string resolver = kFixedResolver);

  /// The service that carries the default route, or none.
  std::optional<std::string> defaultServiceName();
  /// The DNS servers of `service` (empty when none are set), or none when the read fails.
  std::optional<std::vector<std::string>> dnsServers(const std::string& service);
  /// The servers of the default service, or none.
  std::optional<std::vector<std::string>> systemDns();
  /// Adds the resolver to the default service (restore false), or puts the
  /// saved list back on the service it was read from (restore true). True
  /// when nothing needed doing or every command succeeded.
  bool updateDns(bool restore);

  /// The list written down before the resolver was added, with its service.
  struct Saved {
    std::string service;
    std::vector<std::string> servers;
  };
  std::optional<Saved> saved() const;

 private:
  bool setServers(const std::string& service, const std::vector<std::string>& servers);
  bool restoreLocked();

  common::CommandRunner& runner_;
  DnsPrograms programs_;
  std::string statePath_;
  std::string privateRoot_;
  std::string resolver_;
  std::mutex mu_;
};

}  // namespace app::proxy
