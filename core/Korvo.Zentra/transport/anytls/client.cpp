/*
 * Carries proxied connections over pooled TLS sessions. CreateProxy encodes the destination and
 * asks the pool for a stream; for a new session the pool calls back into
 * CreateOutboundTLSConnection, which dials, sets up TLS and sends the preamble before handing the
 * connection over. Client and pool share one padding slot, so a scheme stored there also shapes
 * the next preamble.
 */
#include "transport/anytls/client.h"

#include <openssl/sha.h>

#include <cstring>

#include "transport/socks5/socks5.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::anytls {

std::vector<std::byte> Preamble(const std::array<std::uint8_t, 32>& password_sha256, const padding::PaddingFactory& f) {
  const std::uint16_t filler = padding::PreambleFillerLength(f);
  std::vector<std::byte> out(34 + filler);
  std::memcpy(out.data(), password_sha256.data(), 32);
  // The length goes high byte first: a filler of 30 gives 0x00 0x1E in a 64-byte preamble, whose
  // last 30 bytes are still zero from the vector's construction.
  out[32] = static_cast<std::byte>(filler >> 8);
  out[33] = static_cast<std::byte>(filler);
  return out;
}

Client::Client(ClientConfig config) : config_(std::move(config)), padding_(std::make_shared<padding::Slot>()) {
  // Hashes the copy in config_, because the parameter has already been moved from.
  SHA256(reinterpret_cast<const unsigned char*>(config_.password.data()), config_.password.size(),
         password_sha256_.data());
  padding_->Store(padding::DefaultFactory());
  PoolOptions o;
  o.check_interval = config_.idle_session_check_interval;
  o.idle_timeout = config_.idle_session_timeout;
  o.min_idle_session = config_.min_idle_session;
  o.sweep_executor = config_.sweep_executor;
  o.timing = config_.timing;
  pool_ = Pool::New([this](const context::Context& ctx) { return CreateOutboundTLSConnection(ctx); }, padding_,
                    std::move(o));
}

Client::~Client() { (void)Close(); }

Result<void> Client::Close() { return pool_->Close(); }

Task<Result<net::ConnPtr>> Client::CreateOutboundTLSConnection(const context::Context& ctx) {
  auto raw = co_await config_.dial(ctx);
  if (!raw) co_return Fail(raw.error());
  const auto preamble = Preamble(password_sha256_, *padding_->Load());
  auto tls = co_await stream_tls::StreamTLSConn(ctx, std::move(*raw), config_.tls);
  if (!tls) co_return Fail(tls.error());
  if (auto w = co_await (*tls)->Write(preamble); !w) {
    (void)(*tls)->Close();
    co_return Fail(w.error());
  }
  co_return std::move(*tls);
}

Task<Result<net::ConnPtr>> Client::CreateProxy(const context::Context& ctx, const net::Addr& destination) {
  auto addr = socks5::ParseAddrToSocksAddr(destination);
  std::vector<std::byte> first;
  if (addr) first.assign(reinterpret_cast<const std::byte*>(addr->data()),
                         reinterpret_cast<const std::byte*>(addr->data()) + addr->size());
  if (!addr) {
    // The stream still opens and closes, as a failed first write would.
    co_return Fail(Error("unsupported address"));
  }
  // `first` lives in this coroutine's frame, so the address bytes stay valid until CreateStream
  // has finished.
  co_return co_await pool_->CreateStream(ctx, first);
}

}  // namespace zentra::transport::anytls
