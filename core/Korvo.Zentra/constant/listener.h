#pragma once
// Contracts of configured inbounds.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/net/contract/conn.h"

namespace zentra::constant {

class Tunnel;

/// The options record of one inbound.
class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  /// Same settings: an unchanged inbound stays open when a configuration is
  /// applied again.
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual std::string Name() const = 0;
};
using InboundConfigPtr = std::shared_ptr<const InboundConfig>;

/// One configured inbound.
class InboundListener {
 public:
  virtual ~InboundListener() = default;
  /// The addresses it listens on, host:port joined by ","; the sockets
  /// actually bound when it binds several.
  virtual std::string Address() const = 0;
  /// Stops listening and closes its sockets.
  virtual Result<void> Close() = 0;
  virtual InboundConfigPtr Config() const = 0;
  /// Starts listening and hands everything accepted to `tunnel`, which must
  /// outlive the listener.
  virtual Result<void> Listen(Tunnel& tunnel) = 0;
  virtual std::string Name() const = 0;
  /// The configured address with every configured port, host:port (IPv6 in
  /// brackets) joined by ","; port 0 when none is configured.
  virtual std::string RawAddress() const = 0;
};
using InboundListenerPtr = std::shared_ptr<InboundListener>;

/// A listener with several sockets.
class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<common::net::Addr> AddrList() const = 0;
  virtual Result<void> Close() = 0;
  virtual std::string Config() const = 0;
};

/// `host` with each port, as host:port (IPv6 in brackets) joined by ","; the
/// host with port 0 when there is no port: the form of `RawAddress`.
std::string JoinHostPorts(std::string_view host, std::span<const std::uint16_t> ports);

}  // namespace zentra::constant
