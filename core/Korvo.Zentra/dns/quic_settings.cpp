/*
 * Builds the QUIC settings for a nameserver client, hands out copies of them under a lock, and
 * sorts QUIC errors into those worth another try.
 */
#include "dns/quic_settings.h"

namespace zentra::dns {
namespace {

transport::quic::Config DnsQuicConfig() {
  transport::quic::Config c;
  c.keep_alive_period = std::chrono::seconds(20);
  c.token_store = std::make_shared<transport::quic::TokenStore>(1, 10);
  return c;
}

}  // namespace

QuicSettings::QuicSettings() : config_(DnsQuicConfig()) {}

transport::quic::Config QuicSettings::Get() {
  std::lock_guard lock(mu_);
  return config_;
}

void QuicSettings::Reset() {
  std::lock_guard lock(mu_);
  auto fresh = config_;
  // Replaces the pointer and leaves the old store alone, so configs that Get handed out earlier
  // keep using it.
  fresh.token_store = std::make_shared<transport::quic::TokenStore>(1, 10);
  config_ = std::move(fresh);
}

bool IsQUICRetryError(const Error& err) {
  namespace quic = transport::quic;
  if (err.Is(quic::ErrIdleTimeout) || err.Is(quic::ErrStatelessReset) || err.Is(quic::Err0RTTRejected)) return true;
  if (auto close = quic::CloseOf(err)) return close->code == 0;
  return false;
}

}  // namespace zentra::dns
