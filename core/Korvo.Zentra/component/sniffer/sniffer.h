#pragma once
// Sniffers that learn the host name of a flow from its first bytes: the Host
// header of an HTTP/1 request, the server name of a TLS ClientHello, and the
// server name inside the Initial packets of a QUIC connection.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/utils/ranges.h"
#include "constant/enums.h"
#include "constant/sniffer/interface.h"
#include "constant/sniffer/sniffer.h"

namespace zentra::component::sniffer {

using constant::sniffer::ReplaceDomain;
using constant::sniffer::SnifferPtr;
using PortRanges = common::utils::IntRanges<std::uint16_t>;

inline const Error ErrNoClue{"not enough information for making a decision"};
inline const Error ErrNotHTTPMethod{"not an HTTP method"};
inline const Error ErrHostIsIP{"host is ip"};
inline const Error ErrNotTLSHeader{"not TLS header"};
inline const Error ErrNotClientHello{"not client hello"};
inline const Error ErrUnsupportedSniffer{"unsupported sniffer"};
inline const Error ErrNotQUIC{"not QUIC"};
inline const Error ErrNotQUICInitial{"not QUIC initial packet"};
inline const Error ErrShortBuffer{"short buffer"};
inline const Error ErrUnexpectedEOF{"unexpected EOF"};

/// The detail of a "need at least" error: the parser needs `length` bytes.
struct NeedAtLeast {
  std::size_t length = 0;
};
/// "<err>, need at least length: <n>", wrapping `err` and carrying the length.
Error NeedAtLeastData(std::size_t length, const Error& err);

/// Ports and network shared by every sniffer.
class BaseSniffer : public constant::sniffer::Sniffer {
 public:
  BaseSniffer(PortRanges ports, constant::NetWork network) : ports_(std::move(ports)), network_(network) {}
  std::string Protocol() const override { return "unknown"; }
  Result<std::string> SniffData(std::span<const std::byte>) const override { return Fail(Error("TODO")); }
  constant::NetWork SupportNetwork() const override { return network_; }
  bool SupportPort(std::uint16_t port) const override { return ports_.Check(port); }

 private:
  PortRanges ports_;
  constant::NetWork network_;
};

class TLSSniffer final : public BaseSniffer {
 public:
  explicit TLSSniffer(PortRanges ports) : BaseSniffer(std::move(ports), constant::NetWork::TCP) {}
  std::string Protocol() const override { return "tls"; }
  Result<std::string> SniffData(std::span<const std::byte> data) const override;
};

class HTTPSniffer final : public BaseSniffer {
 public:
  explicit HTTPSniffer(PortRanges ports) : BaseSniffer(std::move(ports), constant::NetWork::TCP) {}
  std::string Protocol() const override;
  Result<std::string> SniffData(std::span<const std::byte> data) const override;

 private:
  int version_ = 0;  // 0 for HTTP/1, 1 for HTTP/2; nothing sets it yet
};

class QuicSniffer final : public BaseSniffer, public constant::sniffer::MultiPacketSniffer {
 public:
  explicit QuicSniffer(PortRanges ports) : BaseSniffer(std::move(ports), constant::NetWork::UDP) {}
  std::string Protocol() const override { return "quic"; }
  /// One packet is never enough.
  Result<std::string> SniffData(std::span<const std::byte>) const override { return Fail(ErrUnsupportedSniffer); }
  constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender, ReplaceDomain replace) override;
};

/// The host of an HTTP/1 request's "Host" header, lower-cased, without port.
Result<std::string> SniffHTTP(std::span<const std::byte> data);
/// The server name of the ClientHello in the first TLS record of `data`.
Result<std::string> SniffTLS(std::span<const std::byte> data);
/// The server name of a ClientHello handshake message (from its 4-byte header).
Result<std::string> ReadClientHello(std::span<const std::byte> msg);

/// A sniffer of the kind; the default port (443 for TLS and QUIC, 80 for
/// HTTP) when `ports` is empty.
Result<SnifferPtr> NewSniffer(constant::sniffer::Type type, PortRanges ports);


}  // namespace zentra::component::sniffer
