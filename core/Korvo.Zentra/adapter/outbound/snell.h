#pragma once
// The snell adapter: a Snell client for versions 1 to 3, optionally under
// the simple-obfs "tls" or "http" disguise; version 2 reuses server streams
// through a pool, version 3 also carries UDP.

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/shadowsocks.h"
#include "common/coro/lazy_owned.h"
#include "common/value/value.h"
#include "transport/snell/snell.h"

namespace zentra::adapter::outbound {

/// "snell" proxy entries.
struct SnellOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Psk;
  bool UDP = false;
  int Version = 0;
  common::value::Value ObfsOpts;
  static const common::structure::FieldTable<SnellOption>& Fields();
};

class Snell final : public Base {
 public:
  Snell(BaseOption base, SnellOption option, SimpleObfsOption obfs, int version);

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                        const constant::Metadata& m) override;
  /// The Snell stream over `stream`, with the request header written.
  Task<Result<common::net::ConnPtr>> StreamConnContext(const context::Context& ctx, common::net::ConnPtr stream,
                                                       const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                               const constant::Metadata& m) override;
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::ALLNet; }
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo GetProxyInfo() const override;
  /// Closes the idle streams of the version-2 pool.
  Result<void> Close() override;

  /// Idle streams of the version-2 pool (tests).
  std::size_t PooledForTest() const {
    auto p = made_.lock();
    return p ? p->IdleCount() : 0;
  }

 private:
  std::unique_ptr<transport::snell::Snell> Wrap(common::net::ConnPtr c) const;
  Task<Result<void>> Header(const context::Context& ctx, common::net::Conn& c, const constant::Metadata& m);

  SnellOption option_;
  std::vector<std::uint8_t> psk_;
  SimpleObfsOption obfs_;
  int version_;
  // The version-2 pool, made on the context of its first request; its
  // streams live there and other contexts reach them through its bridge.
  common::coro::LazyOwned<transport::snell::Pool> pool_;
  std::weak_ptr<transport::snell::Pool> made_;
};

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option);

}  // namespace zentra::adapter::outbound
