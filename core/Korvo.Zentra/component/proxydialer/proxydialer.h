#pragma once
// Dialers that go through a proxy of the running configuration, so that one
// outbound can reach its server through another (proxy chaining). What they
// open is listed among the connections of the statistics.

#include <memory>
#include <string>

#include "common/buf/socks_addr.h"
#include "common/coro/asio.h"
#include "common/net/contract/conn.h"
#include "component/slowdown/slowdown.h"
#include "constant/adapters.h"
#include "context/context.h"

namespace zentra::component::proxydialer {

/// A dialer through `proxy`. The proxy reaches its own server with `dialer`:
/// a plain engine dialer means the proxy's own options, anything else (another
/// proxy dialer) is stacked below it.
class ProxyDialer final : public constant::Dialer {
 public:
  ProxyDialer(constant::ProxyPtr proxy, std::shared_ptr<constant::Dialer> dialer, bool statistic)
      : proxy_(std::move(proxy)), dialer_(std::move(dialer)), statistic_(statistic) {}

  /// A stream to `address` ("host:port"), or for a network containing "udp"
  /// a datagram connection bound to it (a host name resolved by the proxy).
  Task<Result<common::net::ConnPtr>> DialContext(const context::Context& ctx, std::string network,
                                                 std::string address) override;
  /// A packet connection through the proxy meant for `remote`; `network` and
  /// `address` play no part.
  Task<Result<common::net::PacketConnPtr>> ListenPacket(const context::Context& ctx, std::string network,
                                                        std::string address, constant::net_addr remote) override;

  const constant::ProxyPtr& Proxy() const { return proxy_; }

 private:
  Task<Result<constant::PacketConnPtr>> ListenPacketFor(const context::Context& ctx, constant::Metadata& m);

  constant::ProxyPtr proxy_;
  std::shared_ptr<constant::Dialer> dialer_;
  bool statistic_;
};

/// A dialer through the proxy called `name` in the tunnel's current proxy
/// table, counting into the statistics; "proxyName[%s] not found" otherwise.
Result<std::shared_ptr<ProxyDialer>> NewByName(const std::string& name, std::shared_ptr<constant::Dialer> dialer);

/// `d` as a shared dialer that does not own it (for a caller's dialer that
/// outlives the call).
inline std::shared_ptr<constant::Dialer> Borrow(constant::Dialer& d) {
  return std::shared_ptr<constant::Dialer>(std::shared_ptr<void>(), &d);
}

/// The dialer form of packet-level clients: destinations are socket addresses.
class SingDialer {
 public:
  virtual ~SingDialer() = default;
  virtual Task<Result<common::net::ConnPtr>> DialContext(const context::Context& ctx, std::string network,
                                                         common::buf::SocksAddr destination) = 0;
  virtual Task<Result<common::net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                                common::buf::SocksAddr destination) = 0;
  /// Replaces the dialer the proxy reaches its own server with.
  virtual void SetDialer(std::shared_ptr<constant::Dialer> dialer) = 0;
};
using SingDialerPtr = std::shared_ptr<SingDialer>;

/// A proxy dialer taking socket addresses.
SingDialerPtr NewSingDialer(constant::ProxyPtr proxy, std::shared_ptr<constant::Dialer> dialer, bool statistic);
/// Looks `proxy_name` up at every call; an empty name dials with `dialer` itself.
SingDialerPtr NewByNameSingDialer(std::shared_ptr<constant::Dialer> dialer, std::string proxy_name);

/// Runs every call of the wrapped dialer through one slow-down, shared by all
/// its calls.
class SlowDownSingDialer final : public SingDialer {
 public:
  /// `backoff` spaces the waits (the slow-down's `New` uses 10 ms to 1 s,
  /// factor 2, with jitter).
  SlowDownSingDialer(SingDialerPtr inner, const slowdown::Backoff& backoff)
      : inner_(std::move(inner)), slowdown_(backoff) {}

  Task<Result<common::net::ConnPtr>> DialContext(const context::Context& ctx, std::string network,
                                                 common::buf::SocksAddr destination) override;
  Task<Result<common::net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                        common::buf::SocksAddr destination) override;
  void SetDialer(std::shared_ptr<constant::Dialer> dialer) override { inner_->SetDialer(std::move(dialer)); }

  slowdown::SlowDown& Slowdown() { return slowdown_; }

 private:
  SingDialerPtr inner_;
  slowdown::SlowDown slowdown_;
};

}  // namespace zentra::component::proxydialer
