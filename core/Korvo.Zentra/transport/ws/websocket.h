#pragma once
// The WebSocket carrier: a proxied stream over RFC 6455 binary frames, or over
// the bare upgraded HTTP/1.1 connection (the HTTP-upgrade variant). The client
// handshake runs optionally over TLS and can carry the first bytes of the
// stream inside the request (early data); the server side turns a received
// upgrade request into a stream.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/buf/conn.h"
#include "common/coro/semaphore.h"
#include "common/http/http.h"
#include "component/tls/config.h"
#include "context/context.h"
#include "transport/stream-tls/stream_tls.h"

namespace zentra::transport::ws {

namespace net = common::net;
namespace buf = common::buf;
namespace http = common::http;
using net::Task;

/// The settings of the WebSocket carrier.
struct WebsocketConfig {
  std::string Host;  ///< request host, URL host and default TLS server name
  std::string Port;
  std::string Path;  ///< may carry a query; "ed=N" turns early data on
  http::Headers Headers{};  ///< extra request headers; "Host" overrides the request host
  bool TLS = false;
  std::shared_ptr<const component::tls::Config> TLSConfig{};  ///< settings when `TLS`; null: ALPN "http/1.1"
  stream_tls::ECHConfigPtr ECHConfig{};
  int MaxEarlyData = 0;  ///< 0 or less: none
  std::string EarlyDataHeaderName{};  ///< empty: the early data goes behind the URL path
  std::string ClientFingerprint{};
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

/// Most bytes a frame header takes: 2, 8 length bytes, 4 mask bytes.
inline constexpr std::size_t kFrontHeadroom = 14;

/// The accept value of a key: base64 of SHA-1 over the first 24 characters of
/// the key (zero-padded) and the RFC 6455 GUID.
std::string AcceptKey(std::string_view key);

/// The framed connection used after a WebSocket handshake, on either side.
/// Reads join the payloads of data frames (message boundaries are not kept),
/// answer pings and end cleanly at the peer's close; each write is one final
/// binary frame, masked on the client side.
class WebsocketConn final : public buf::ExtendedConn, public net::Wrapper, public net::HalfCloser {
 public:
  enum class Side { kClient, kServer };
  WebsocketConn(const asio::any_io_executor& ex, net::ConnPtr inner, Side side);
  ~WebsocketConn() override;

  /// At least one byte of data-frame payload. A close frame from the peer is
  /// answered; the read then ends with an error that is `ErrEof` for a normal
  /// close (1000, or no status) and names the status otherwise.
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override;
  /// Builds the frame header in the buffer's front headroom (at least
  /// `kFrontHeadroom` bytes, else the payload is copied) and masks in place.
  Task<Result<void>> WriteBuffer(buf::Buffer b) override;
  /// Sends a close frame (status 1000, within 5 s) and closes the connection
  /// below; always succeeds.
  Result<void> Close() override;
  /// The server side waits for the client to close, and closes after a
  /// grace period (3 s) if it does not; the client side half-closes the
  /// connection below.
  Result<void> CloseWrite() override;
  net::Addr LocalAddr() const override { return link_->inner->LocalAddr(); }
  net::Addr RemoteAddr() const override { return link_->inner->RemoteAddr(); }
  Result<void> SetDeadline(net::Deadline at) override { return link_->inner->SetDeadline(at); }
  Result<void> SetReadDeadline(net::Deadline at) override { return link_->inner->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return link_->inner->SetWriteDeadline(at); }
  net::Layer* Upstream() const override { return link_->inner.get(); }
  static constexpr std::size_t FrontHeadroom() { return kFrontHeadroom; }
  /// Writes text frames instead of binary ones (records of a control API).
  void SetText(bool text) { data_opcode_ = text ? 0x1 : 0x2; }

  /// The frame header for a payload of `size` bytes; a client-side header
  /// ends with `mask`. Returns its length.
  static std::size_t FrameHeader(std::span<std::byte, kFrontHeadroom> out, std::uint8_t opcode, std::uint64_t size,
                                 const std::uint8_t* mask);

 private:
  // What a close frame still on its way out shares with this object.
  struct Link {
    net::ConnPtr inner;
    common::coro::Semaphore write_mu{1};
  };
  // Reads frame headers until a data frame with payload is current.
  Task<Result<void>> NextFrame();
  // Whether a data frame's header is whole in the read-ahead buffer, so the
  // next frame starts without waiting for the connection.
  Task<bool> DataHeaderBuffered();
  Task<Result<void>> Control(std::uint8_t opcode, std::span<std::byte> payload);
  // Writes one frame of `opcode` around `payload` (copied).
  Task<Result<void>> WriteFrame(std::uint8_t opcode, std::span<const std::byte> payload);
  Task<Result<void>> WriteLocked(std::span<const std::byte> bytes);
  static Task<void> SendClose(std::shared_ptr<Link> link, std::vector<std::byte> frame);

  asio::any_io_executor ex_;
  std::shared_ptr<Link> link_;
  Side side_;
  std::unique_ptr<asio::steady_timer> grace_;  // the server's wait for the client's close
  std::uint8_t data_opcode_ = 0x2;  // binary; 0x1 after SetText(true)
  std::uint64_t remain_ = 0;  // payload bytes of the current data frame
  bool masked_ = false;       // the current frame's payload is masked
  std::uint8_t mask_[4] = {};
  std::size_t mask_pos_ = 0;
  std::optional<Error> read_err_;  // sticky: the peer closed, or reading failed
  bool closed_ = false;
  bool close_sent_ = false;
};

/// Builds a WebSocket (or HTTP-upgrade) stream over `conn`, which is closed on
/// failure. An "ed" query in `cfg.Path` moves into `cfg` (early data through
/// "Sec-WebSocket-Protocol"), so later calls with the same `cfg` find it
/// there. With early data nothing is sent until the first write.
Task<Result<net::ConnPtr>> StreamWebsocketConn(const context::Context& ctx, net::ConnPtr conn, WebsocketConfig& cfg);

/// Whether an upgrade request asks for the HTTP-upgrade variant: "Upgrade" is
/// exactly "websocket" and there is no (or an empty) "Sec-WebSocket-Key".
bool IsV2rayHttpUpdate(const http::RequestHead& request);

/// The plain server side, for clients that are no proxy peers: checks that
/// `request` is a WebSocket opening (version 13, a key), answers 101 and
/// returns the framed stream; no early data, no HTTP-upgrade variant. A
/// request that is no opening is answered 400 and fails. `extra` (header
/// lines, each ending in CRLF) goes at the end of the 101 answer.
Task<Result<std::unique_ptr<WebsocketConn>>> AcceptWebsocket(const http::RequestHead& request, net::ConnPtr conn,
                                                             std::string_view extra = {});

/// The server side: answers `request` (already read from `conn`, whose next
/// bytes follow its head) with 101 and returns the stream. Early data in
/// "Sec-WebSocket-Protocol" is delivered first. A request that asks for no
/// WebSocket upgrade is answered 500 with the error's text and closed.
Task<Result<net::ConnPtr>> StreamUpgradedWebsocketConn(const http::RequestHead& request, net::ConnPtr conn);

}  // namespace zentra::transport::ws
