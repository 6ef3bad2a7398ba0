#pragma once
// Contracts of traffic sniffers, which learn the host name of a flow from its
// first bytes.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "constant/enums.h"
#include "constant/metadata.h"
#include "constant/tunnel.h"

namespace zentra::constant::sniffer {

/// Puts a sniffed host into a session's `Metadata`.
using ReplaceDomain = std::function<void(Metadata& metadata, std::string_view host)>;

/// One traffic sniffer.
class Sniffer {
 public:
  virtual ~Sniffer() = default;
  /// A short protocol name for logs ("tls", "quic", "http1").
  virtual std::string Protocol() const = 0;
  /// The host name in the first bytes of a flow; an error when there is none
  /// or too few bytes came.
  virtual Result<std::string> SniffData(std::span<const std::byte> data) const = 0;
  virtual constant::NetWork SupportNetwork() const = 0;
  /// Whether it applies to this destination port (an empty port list means
  /// every port).
  virtual bool SupportPort(std::uint16_t port) const = 0;
};
using SnifferPtr = std::shared_ptr<Sniffer>;

/// A sniffer that learns the host from several packets (QUIC).
class MultiPacketSniffer {
 public:
  virtual ~MultiPacketSniffer() = default;
  /// Wraps a session's sender so that packets pass through the sniffer before
  /// they are sent on; `replace` stores what it learns.
  virtual PacketSenderPtr WrapperSender(PacketSenderPtr sender, ReplaceDomain replace) = 0;
};

}  // namespace zentra::constant::sniffer
