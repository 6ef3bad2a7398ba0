#pragma once
// The AnyTLS client: each proxied connection is one stream on a pooled
// session. A new session starts with a TLS connection to the server and the
// preamble: the SHA-256 of the password, a 16-bit filler length and that
// many zero bytes (the filler length is the first size of the scheme's key
// "0"). Each stream's first bytes are its destination in SOCKS address form.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/net/contract/conn.h"
#include "context/context.h"
#include "transport/anytls/padding/padding.h"
#include "transport/anytls/pool.h"
#include "transport/stream-tls/stream_tls.h"

namespace zentra::transport::anytls {

/// Dials the server's TCP port (the adapter's dialer, chained proxies
/// included).
using TcpDialFunc = std::function<Task<Result<net::ConnPtr>>(const context::Context&)>;

struct ClientConfig {
  std::string password;
  std::chrono::steady_clock::duration idle_session_check_interval{};
  std::chrono::steady_clock::duration idle_session_timeout{};
  int min_idle_session = 0;
  TcpDialFunc dial;
  stream_tls::TLSConfig tls;
  /// Where the idle sweep runs; none runs no sweep.
  asio::any_io_executor sweep_executor;
  session::Timing timing;
};

/// The preamble of a new connection under scheme `f`.
std::vector<std::byte> Preamble(const std::array<std::uint8_t, 32>& password_sha256, const padding::PaddingFactory& f);

class Client {
 public:
  explicit Client(ClientConfig config);
  ~Client();

  /// A stream connected to `destination` (host and port). A destination the
  /// SOCKS form cannot hold fails with "unsupported address".
  Task<Result<net::ConnPtr>> CreateProxy(const context::Context& ctx, const net::Addr& destination);
  /// Closes the pool and every session.
  Result<void> Close();

  const padding::SlotPtr& PaddingSlot() const { return padding_; }
  Pool& SessionPool() { return *pool_; }

 private:
  Task<Result<net::ConnPtr>> CreateOutboundTLSConnection(const context::Context& ctx);

  std::array<std::uint8_t, 32> password_sha256_{};
  ClientConfig config_;
  padding::SlotPtr padding_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace zentra::transport::anytls
