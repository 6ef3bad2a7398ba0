#pragma once
// The gost plug-in carrier of the ss adapter: a WebSocket stream, optionally
// over TLS, optionally carrying one stream of a stream-multiplexer (smux
// version 1) session of its own.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/buf/conn.h"
#include "common/net/forward_conn.h"
#include "context/context.h"
#include "transport/stream-tls/stream_tls.h"

namespace zentra::transport::gost_plugin {

namespace net = common::net;
using net::Task;

struct Option {
  std::string Host;
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  stream_tls::ECHConfigPtr ECHConfig;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool Mux = false;
};

/// The plug-in's stream over `conn` (closed on failure).
Task<Result<net::ConnPtr>> NewGostWebsocket(const context::Context& ctx, net::ConnPtr conn, const Option& option);

/// Largest data frame the session sends.
inline constexpr std::size_t kMaxFrameSize = 32768;

/// A multiplexer session over a stream with exactly one client stream (id 1,
/// already opened): data travels in PSH frames, the peer's FIN ends reading.
/// Frames of other streams are dropped.
class MuxConn final : public net::ForwardConn<common::buf::ExtendedConn> {
 public:
  explicit MuxConn(net::ConnPtr session);

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override;
  /// Ends the stream and the session (the connection below).
  Result<void> Close() override;

  /// One frame header: version 1, `cmd`, `length` and `sid`, little-endian.
  static std::array<std::byte, 8> Header(std::uint8_t cmd, std::uint16_t length, std::uint32_t sid);

 private:
  std::size_t remain_ = 0;          // data bytes of the current frame
  bool fin_read_ = false;
  bool closed_ = false;
};

}  // namespace zentra::transport::gost_plugin
