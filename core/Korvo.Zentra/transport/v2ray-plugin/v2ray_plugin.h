#pragma once
// The v2ray plug-in carrier of the ss adapter: a WebSocket (or HTTP-upgrade)
// stream, optionally over TLS, optionally inside the v2ray Mux framing with
// one session per connection.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/buf/conn.h"
#include "common/net/contract/forward_conn.h"
#include "context/context.h"
#include "transport/stream-tls/stream_tls.h"

namespace zentra::transport::v2ray_plugin {

namespace net = common::net;
using net::Task;

struct Option {
  std::string Host;  ///< WebSocket host and TLS server name
  std::string Port{};
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  stream_tls::ECHConfigPtr ECHConfig{};
  bool SkipCertVerify = false;
  std::string Fingerprint{};  ///< certificate pin
  std::string Certificate{};
  std::string PrivateKey{};
  bool Mux = false;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

/// The plug-in's stream over `conn` (closed on failure).
Task<Result<net::ConnPtr>> NewV2rayObfs(const context::Context& ctx, net::ConnPtr conn, const Option& option);

/// "invalid metalen": a Mux frame whose metadata is longer than 512 bytes.
inline const Error ErrInvalidMetaLen{"invalid metalen"};

/// One v2ray Mux session over a stream. The first write carries the
/// new-session frame in front of its data; closing sends the end frame.
class Mux final : public net::ForwardConn<common::buf::ExtendedConn, std::shared_ptr<net::Conn>>,
                  public net::HalfCloser {
 public:
  /// Prepares the new-session frame for TCP to `host`:`port` (IPv4).
  Mux(const asio::any_io_executor& ex, net::ConnPtr conn, std::uint16_t id, std::uint16_t port,
      std::array<std::uint8_t, 4> host);

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  /// Keep frames of at most 65535 bytes each; a longer write is split.
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override;
  /// Sends the end frame, then closes the stream, in the background; the
  /// stream is closed within 1 s even when that write blocks.
  Result<void> Close() override;
  /// The framing has no half-close: ending our side keeps the stream below
  /// open (for the other side's data and, at `Close`, the end frame).
  Result<void> CloseWrite() override { return {}; }

 private:
  static Task<void> SendEnd(std::shared_ptr<net::Conn> conn, std::vector<std::byte> frame);
  asio::any_io_executor ex_;
  // inner_ is shared with the end frame on its way out.
  std::vector<std::byte> buf_;        // what goes out in front of the next write
  std::uint16_t id_;
  std::uint16_t remain_ = 0;
  bool closed_ = false;
};

}  // namespace zentra::transport::v2ray_plugin
