#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/netip/addr.h"

namespace zentra::constant {

/// An address object as inbounds and connections give it: a network name and
/// a text, with optional capabilities that `SetRemoteAddr` looks for.
class NetAddr {
 public:
  virtual ~NetAddr() = default;
  virtual std::string Network() const = 0;
  virtual std::string String() const = 0;
  /// The address this one wraps, when it wraps one.
  virtual std::shared_ptr<const NetAddr> RawAddr() const { return nullptr; }
  /// The address-and-port form, when the object has one (its address may be
  /// unset, as for a domain name).
  virtual std::optional<common::netip::AddrPort> AddrPort() const { return std::nullopt; }
  /// The plain address text (a domain name), when the object has one.
  virtual std::optional<std::string> AddrString() const { return std::nullopt; }
};

using NetAddrPtr = std::shared_ptr<const NetAddr>;

}  // namespace zentra::constant
