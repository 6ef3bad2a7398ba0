#include "transport/gost-plugin/gost_plugin.h"

#include <algorithm>
#include <cstring>

#include "common/net/read_full.h"
#include "common/pool/buffer_pool.h"
#include "transport/v2ray-plugin/v2ray_plugin.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::gost_plugin {

namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kSYN = 0, kFIN = 1, kPSH = 2, kNOP = 3;
constexpr std::uint32_t kStreamID = 1;

const Error ErrInvalidProtocol{"smux: invalid protocol"};

}  // namespace

std::array<std::byte, 8> MuxConn::Header(std::uint8_t cmd, std::uint16_t length, std::uint32_t sid) {
  return {static_cast<std::byte>(kVersion),     static_cast<std::byte>(cmd),
          static_cast<std::byte>(length),       static_cast<std::byte>(length >> 8),
          static_cast<std::byte>(sid),          static_cast<std::byte>(sid >> 8),
          static_cast<std::byte>(sid >> 16),    static_cast<std::byte>(sid >> 24)};
}

MuxConn::MuxConn(net::ConnPtr session) : ForwardConn(std::move(session)) {}

Task<Result<std::size_t>> MuxConn::Read(std::span<std::byte> into) {
  if (closed_) co_return Fail(net::ErrClosed);
  if (fin_read_) co_return Fail(net::ErrEof);
  if (into.empty()) co_return 0;
  while (remain_ == 0) {
    std::byte h[8];
    if (auto r = co_await net::ReadFull(*inner_, h); !r) co_return Fail(r.error());
    const auto version = static_cast<std::uint8_t>(h[0]);
    const auto cmd = static_cast<std::uint8_t>(h[1]);
    const std::size_t length = static_cast<std::size_t>(h[2]) | static_cast<std::size_t>(h[3]) << 8;
    const std::uint32_t sid = static_cast<std::uint32_t>(h[4]) | static_cast<std::uint32_t>(h[5]) << 8 |
                              static_cast<std::uint32_t>(h[6]) << 16 | static_cast<std::uint32_t>(h[7]) << 24;
    if (version != kVersion || cmd > kNOP) co_return Fail(ErrInvalidProtocol);
    if (cmd == kPSH && sid == kStreamID && length > 0) {
      remain_ = length;
      break;
    }
    // Anything else carries no data for us; what it carries is skipped.
    std::byte skip[512];
    for (std::size_t left = length; left > 0;) {
      const auto n = std::min(left, sizeof skip);
      if (auto r = co_await net::ReadFull(*inner_, std::span(skip, n)); !r) co_return Fail(r.error());
      left -= n;
    }
    if (cmd == kFIN && sid == kStreamID) {
      fin_read_ = true;
      co_return Fail(net::ErrEof);
    }
  }
  auto n = co_await inner_->Read(into.first(std::min(into.size(), remain_)));
  if (!n) co_return Fail(n.error().Is(net::ErrEof) ? net::ErrUnexpectedEOF : n.error());
  remain_ -= *n;
  co_return *n;
}

Task<Result<std::size_t>> MuxConn::Write(std::span<const std::byte> from) {
  if (closed_) co_return Fail(net::ErrClosed);
  std::size_t off = 0;
  while (off < from.size()) {
    const auto n = std::min(from.size() - off, kMaxFrameSize);
    common::pool::PooledBuffer frame(8 + n);
    const auto h = Header(kPSH, static_cast<std::uint16_t>(n), kStreamID);
    std::memcpy(frame.data(), h.data(), 8);
    std::memcpy(frame.data() + 8, from.data() + off, n);
    if (auto w = co_await inner_->Write(std::span(frame.data(), 8 + n)); !w) co_return Fail(w.error());
    off += n;
  }
  co_return from.size();
}

Result<void> MuxConn::Close() {
  if (closed_) return {};
  closed_ = true;
  return inner_->Close();
}

Task<Result<net::ConnPtr>> NewGostWebsocket(const context::Context& ctx, net::ConnPtr conn, const Option& option) {
  // The WebSocket part is the v2ray plug-in's without its framing switches.
  const v2ray_plugin::Option ws{.Host = option.Host,
                                .Port = option.Port,
                                .Path = option.Path,
                                .Headers = option.Headers,
                                .TLS = option.TLS,
                                .ECHConfig = option.ECHConfig,
                                .SkipCertVerify = option.SkipCertVerify,
                                .Fingerprint = option.Fingerprint,
                                .Certificate = option.Certificate,
                                .PrivateKey = option.PrivateKey};
  auto stream = co_await v2ray_plugin::NewV2rayObfs(ctx, std::move(conn), ws);
  if (!stream) co_return Fail(stream.error());
  if (!option.Mux) co_return std::move(*stream);
  // Open the one stream of the session.
  const auto syn = MuxConn::Header(kSYN, 0, kStreamID);
  if (auto w = co_await (*stream)->Write(syn); !w) {
    (void)(*stream)->Close();
    co_return Fail(w.error());
  }
  co_return net::ConnPtr(std::make_unique<MuxConn>(std::move(*stream)));
}

}  // namespace zentra::transport::gost_plugin
