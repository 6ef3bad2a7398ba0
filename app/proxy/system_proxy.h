#pragma once

// The system proxy of the network services: every enabled service sends its
// web, secure-web and SOCKS traffic to the engine's mixed port while the proxy
// runs. Settings are changed by running networksetup through the platform
// command runner; the services the app set are written down before they are
// changed, so that stopping (also after a crash) clears those and no others.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/common/command_runner.h"

namespace app::proxy {

/// The program of the system proxy settings, by absolute path.
struct SystemPrograms {
  std::string networksetup = "/usr/sbin/networksetup";
};

/// Runs one settings command; a command that cannot be started or that exits
/// non-zero is logged with its arguments and counts as failed.
bool runSetting(common::CommandRunner& runner, const std::string& program, const std::vector<std::string>& arguments,
                common::CommandResult* result = nullptr);

/// The plug-in's interface.
class ProxyPlatform {
 public:
  virtual ~ProxyPlatform() = default;
  /// Whether this desktop has a system proxy setting to change.
  virtual bool supported() { return true; }
  /// Points every enabled service at 127.0.0.1:`port` with the bypass list;
  /// true when every command succeeded.
  virtual std::optional<bool> startProxy(std::int64_t port, const std::vector<std::string>& bypassDomain) = 0;
  /// Turns off the proxies the app set: on the services written down at the
  /// last start, and on any service whose web proxy is 127.0.0.1:`port`.
  virtual std::optional<bool> stopProxy(std::int64_t port) = 0;
};

class Proxy final : public ProxyPlatform {
 public:
  /// `statePath` keeps the services set until they are cleared; `privateRoot`
  /// is the app's home directory it lies in.
  Proxy(common::CommandRunner& runner, SystemPrograms programs, std::string statePath, std::string privateRoot);

  std::optional<bool> startProxy(std::int64_t port, const std::vector<std::string>& bypassDomain) override;
  std::optional<bool> stopProxy(std::int64_t port) override;

  /// The enabled services in listed order; none when the listing fails.
  std::optional<std::vector<std::string>> networkServices();
  /// The services and port written down at the last start that is not cleared yet.
  struct SetRecord {
    std::vector<std::string> services;
    std::int64_t port = 0;
  };
  std::optional<SetRecord> setRecord() const;

 private:
  bool webProxyIsOurs(const std::string& service, std::int64_t port);
  bool writeRecord(const SetRecord& record);

  common::CommandRunner& runner_;
  SystemPrograms programs_;
  std::string statePath_;
  std::string privateRoot_;
  std::mutex mu_;  // one operation at a time
};

}  // namespace app::proxy
