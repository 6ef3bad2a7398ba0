#pragma once
// Option records and helpers several adapter kinds share: REALITY options,
// bandwidth texts and the SOCKS5 address of a destination.

#include <array>
#include <map>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/structure/structure.h"
#include "component/tls/reality.h"
#include "constant/metadata.h"
#include "transport/ws/websocket.h"

namespace zentra::adapter::outbound {

/// The client side of a REALITY handshake.
using RealityConfig = component::tls::RealityConfig;

/// "reality-opts".
struct RealityOptions {
  std::string PublicKey;  ///< URL-alphabet base64 without padding
  std::string ShortID;    ///< up to 16 hexadecimal digits
  bool SupportX25519MLKEM768 = false;
  static const common::structure::FieldTable<RealityOptions>& Fields();

  /// No configuration when there is no public key.
  Result<std::optional<RealityConfig>> Parse() const;
};

/// "ws-opts" of the WebSocket carrier.
struct WSOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  static const common::structure::FieldTable<WSOptions>& Fields();
};

/// The WebSocket carrier settings of `ws` to `host`:`port` (TLS left off).
transport::ws::WebsocketConfig WebsocketConfigOf(const WSOptions& ws, std::string host, std::string port,
                                                 std::string client_fingerprint);

/// "grpc-opts" of the gun carrier.
struct GrpcOptions {
  std::string GrpcServiceName;
  static const common::structure::FieldTable<GrpcOptions>& Fields();
};

/// "http-opts" of the HTTP obfuscation carrier.
struct HTTPOptions {
  std::string Method;
  std::vector<std::string> Path;
  std::map<std::string, std::vector<std::string>> Headers;
  static const common::structure::FieldTable<HTTPOptions>& Fields();
};

/// "h2-opts" of the HTTP/2 carrier.
struct HTTP2Options {
  std::vector<std::string> Host;
  std::string Path;
  static const common::structure::FieldTable<HTTP2Options>& Fields();
};

/// A rate text in bytes per second: "100" (megabits), "10 Mbps", "1Gbps",
/// "100 MBps"; 0 for the empty text and anything not understood.
std::uint64_t StringToBps(std::string_view text);

/// The text of a destination whose host name does not fit a length byte.
extern const Error ErrHostTooLong;

/// The SOCKS5 address bytes of the destination of `m` (host, IPv4, IPv6).
/// A host name over 255 bytes fails with `ErrHostTooLong`: its length byte
/// would wrap and the server would read another destination.
Result<std::vector<std::uint8_t>> SerializesSocksAddr(const constant::Metadata& m);

}  // namespace zentra::adapter::outbound
