/*
 * Wraps a client connection in a WebSocket or HTTP-upgrade stream, with optional TLS below and
 * optional Mux framing on top. `NewV2rayObfs` builds the layers from the bottom up and puts a
 * `Mux` around the result when asked. The `Mux` holds its opening frame in `buf_` until the first
 * write, then adds a header to outgoing data and strips headers from incoming data. Closing hands
 * the shared stream to a background task that sends the end frame.
 */
#include "transport/v2ray-plugin/v2ray_plugin.h"

#include <algorithm>
#include <cstring>

#include "common/http/http.h"
#include "common/net/read_full.h"
#include "component/ca/ca.h"
#include "transport/ws/websocket.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::v2ray_plugin {

namespace {

constexpr std::size_t kMaxMetaLen = 512;
constexpr std::uint8_t kStatusNew = 0x01, kStatusKeep = 0x02, kStatusEnd = 0x03, kStatusKeepAlive = 0x04;
constexpr std::uint8_t kOptionData = 0x01;
// The largest length that the 16-bit field in front of the data can hold.
constexpr std::size_t kMaxData = 65535;

void Put16(std::vector<std::byte>& out, std::uint16_t v) {
  out.push_back(static_cast<std::byte>(v >> 8));
  out.push_back(static_cast<std::byte>(v));
}

std::uint16_t Get16(const std::byte* p) {
  return static_cast<std::uint16_t>((static_cast<unsigned>(p[0]) << 8) | static_cast<unsigned>(p[1]));
}

}  // namespace

Mux::Mux(const asio::any_io_executor& ex, net::ConnPtr conn, std::uint16_t id, std::uint16_t port,
         std::array<std::uint8_t, 4> host)
    : ForwardConn(std::shared_ptr<net::Conn>(std::move(conn))), ex_(ex), id_(id) {
  // Metadata length: id 2, status 1, option 1, network 1, port 2, address type 1 and address 4
  // make 12. With the length field itself, 14 bytes wait in `buf_`.
  Put16(buf_, 12);
  Put16(buf_, id);
  buf_.push_back(static_cast<std::byte>(kStatusNew));
  buf_.push_back(std::byte{0x00});  // no data in this frame
  buf_.push_back(std::byte{0x01});  // TCP
  Put16(buf_, port);
  buf_.push_back(std::byte{0x01});  // IPv4
  for (auto b : host) buf_.push_back(static_cast<std::byte>(b));
}

// Header and data share `buf_` across the await, so one write must finish before the next begins.
// A write of 70000 bytes becomes frames of 65535 and 4465.
Task<Result<std::size_t>> Mux::Write(std::span<const std::byte> from) {
  if (closed_) co_return Fail(net::ErrClosed);
  std::size_t off = 0;
  // The body runs at least once, so even an empty write sends a frame, and as the first write it
  // still opens the session.
  do {
    const auto n = std::min(from.size() - off, kMaxData);
    Put16(buf_, 4);
    Put16(buf_, id_);
    buf_.push_back(static_cast<std::byte>(kStatusKeep));
    buf_.push_back(static_cast<std::byte>(kOptionData));
    Put16(buf_, static_cast<std::uint16_t>(n));
    buf_.insert(buf_.end(), from.begin() + static_cast<std::ptrdiff_t>(off),
                from.begin() + static_cast<std::ptrdiff_t>(off + n));
    auto w = co_await inner_->Write(buf_);
    // Cleared on failure too, so the opening frame goes out at most once and the next frame starts
    // from an empty buffer.
    buf_.clear();
    if (!w) co_return Fail(w.error());
    off += n;
  } while (off < from.size());
  co_return from.size();
}

// `remain_` carries the unread part of a frame between calls: a 1000-byte frame read 400 at a time
// gives at most 400, 400 and 200, and then the next header is read.
Task<Result<std::size_t>> Mux::Read(std::span<std::byte> into) {
  if (closed_) co_return Fail(net::ErrClosed);
  // Answered before the loop, which could otherwise wait for a frame that the caller has no room
  // for.
  if (into.empty()) co_return 0;
  while (remain_ == 0) {
    std::byte head[6];
    if (auto r = co_await net::ReadFull(*inner_, std::span(head, 2)); !r) co_return Fail(r.error());
    const std::size_t meta = Get16(head);
    // The upper limit keeps the skipped metadata within `rest`; the lower one guarantees the four
    // fixed bytes and stops `meta - 4` from wrapping around.
    if (meta > kMaxMetaLen) co_return Fail(ErrInvalidMetaLen);
    if (meta < 4) co_return Fail(ErrInvalidMetaLen);
    if (auto r = co_await net::ReadFull(*inner_, std::span(head + 2, 4)); !r) co_return Fail(r.error());
    // The id follows the last frame read, and `Write` and `Close` put it into the frames they
    // send.
    id_ = Get16(head + 2);
    const auto status = static_cast<std::uint8_t>(head[4]);
    const auto option = static_cast<std::uint8_t>(head[5]);
    // Metadata beyond the four fixed bytes (a new-session address) is skipped.
    std::byte rest[kMaxMetaLen];
    if (meta > 4) {
      if (auto r = co_await net::ReadFull(*inner_, std::span(rest, meta - 4)); !r) co_return Fail(r.error());
    }
    // An end frame without data finishes the stream here; one with data goes on, so its bytes are
    // delivered.
    if (status == kStatusEnd && option != kOptionData) co_return Fail(net::ErrEof);
    if (status == kStatusKeepAlive || option != kOptionData) continue;
    std::byte len[2];
    if (auto r = co_await net::ReadFull(*inner_, len); !r) co_return Fail(r.error());
    remain_ = Get16(len);
    if (remain_ == 0 && status == kStatusEnd) co_return Fail(net::ErrEof);
  }
  // Limited to the current frame, so the next frame's header is not handed out as data.
  const auto want = std::min<std::size_t>(into.size(), remain_);
  auto n = co_await inner_->Read(into.first(want));
  // Inside a frame more bytes were promised, so an end of stream here is reported as a cut, not as
  // a normal end.
  if (!n) co_return Fail(n.error().Is(net::ErrEof) ? net::ErrUnexpectedEOF : n.error());
  remain_ = static_cast<std::uint16_t>(remain_ - *n);
  co_return *n;
}

// Static, with its own hold on the stream and its own copy of the frame, so it can finish after
// the `Mux` is destroyed.
Task<void> Mux::SendEnd(std::shared_ptr<net::Conn> conn, std::vector<std::byte> frame) {
  (void)conn->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(1));
  (void)co_await conn->Write(frame);
  (void)conn->Close();
}

Result<void> Mux::Close() {
  if (closed_) return {};
  closed_ = true;
  std::vector<std::byte> end;
  Put16(end, 4);
  Put16(end, id_);
  end.push_back(static_cast<std::byte>(kStatusEnd));
  end.push_back(std::byte{0x00});
  asio::co_spawn(ex_, SendEnd(inner_, std::move(end)), asio::detached);
  return {};
}

Task<Result<net::ConnPtr>> NewV2rayObfs(const context::Context& ctx, net::ConnPtr conn, const Option& option) {
  ws::WebsocketConfig cfg;
  // Canonical names let the `Host` lookup below find the header however the option spelled it.
  for (const auto& [k, v] : option.Headers) cfg.Headers.Add(common::http::CanonicalHeaderKey(k), v);
  cfg.Host = option.Host;
  cfg.Port = option.Port;
  cfg.Path = option.Path;
  cfg.ECHConfig = option.ECHConfig;
  cfg.V2rayHttpUpgrade = option.V2rayHttpUpgrade;
  cfg.V2rayHttpUpgradeFastOpen = option.V2rayHttpUpgradeFastOpen;
  if (option.TLS) {
    cfg.TLS = true;
    auto settings = std::make_shared<component::tls::Config>();
    settings->server_name = option.Host;
    settings->insecure_skip_verify = option.SkipCertVerify;
    // The upgrade is an HTTP/1.1 exchange, so a server must not be offered HTTP/2 here.
    settings->next_protos = {"http/1.1"};
    auto completed = component::ca::GetTLSConfig({.TLSConfig = settings,
                                                  .Fingerprint = option.Fingerprint,
                                                  .Certificate = option.Certificate,
                                                  .PrivateKey = option.PrivateKey});
    if (!completed) {
      (void)conn->Close();
      co_return Fail(completed.error());
    }
    // A `Host` header wins over `option.Host` for the TLS name, so the name in the handshake
    // matches the one in the request.
    if (cfg.Headers.Has("Host")) (*completed)->server_name = cfg.Headers.Get("Host");
    cfg.TLSConfig = *completed;
  }
  auto stream = co_await ws::StreamWebsocketConn(ctx, std::move(conn), cfg);
  if (!stream) co_return Fail(stream.error());
  if (!option.Mux) co_return std::move(*stream);
  auto ex = co_await asio::this_coro::executor;
  co_return net::ConnPtr(std::make_unique<Mux>(ex, std::move(*stream), 0, 0, std::array<std::uint8_t, 4>{127, 0, 0, 1}));
}

}  // namespace zentra::transport::v2ray_plugin
