#pragma once
// What the tunnel asks of the DNS side (fake-IP and mapping enhancer, hosts
// aliases) and of the process look-up. Each slot answers "nothing there"
// until its subsystem fills it at start-up.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/coro/asio.h"
#include "common/errors/error.h"
#include "common/netip/addr.h"

namespace zentra::tunnel {

/// The process that owns a local socket.
struct ProcessInfo {
  std::uint32_t uid = 0;
  std::string path;
};

struct Services {
  /// Whether the enhancer keeps an address-to-host mapping.
  std::function<bool()> MappingEnabled;
  std::function<bool()> FakeIPEnabled;
  std::function<bool(const common::netip::Addr&)> IsFakeIP;
  /// The host a fake or mapped address stands for.
  std::function<std::optional<std::string>(const common::netip::Addr&)> FindHostByIP;
  /// The domain a hosts entry makes `host` an alias of.
  std::function<std::optional<std::string>(const std::string& host)> HostAlias;
  /// The process behind (network text, source address, source port).
  std::function<Task<Result<ProcessInfo>>(std::string network, common::netip::Addr ip, std::uint16_t port)>
      FindProcessName;
  /// The package name of a process, where the platform has one.
  std::function<std::optional<std::string>(const ProcessInfo&)> FindPackageName;
};

/// The process-wide slots; fill them before traffic flows.
Services& GetServices();

}  // namespace zentra::tunnel
