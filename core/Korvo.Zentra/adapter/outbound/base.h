#pragma once
// What every outbound adapter shares: the common option keys, the `Base`
// record with the default answer of every adapter operation, and the
// wrappers of the connections adapters hand out.

#include <memory>
#include <mutex>
#include <string>

#include "common/coro/asio.h"
#include "common/structure/structure.h"
#include "component/dialer/dialer.h"
#include "constant/adapters.h"
#include "constant/enums.h"
#include "constant/metadata.h"

namespace zentra::adapter::outbound {

/// "no support": an operation the adapter kind does not offer.
inline const Error ErrNoSupport{"no support"};

/// The keys every proxy entry accepts.
struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  std::int32_t RoutingMark = 0;
  std::string IPVersion;
  std::string DialerProxy;
  static const common::structure::FieldTable<BasicOption>& Fields();
};

/// What a kind's constructor gives `Base`.
struct BaseOption {
  /// The fields every kind sets the same way; the rest start empty.
  static BaseOption Of(std::string name, constant::AdapterType type, bool udp, std::string addr = {}) {
    BaseOption o;
    o.Name = std::move(name);
    o.Type = type;
    o.UDP = udp;
    o.Addr = std::move(addr);
    return o;
  }

  std::string Name;
  std::string Addr;
  constant::AdapterType Type{};
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  std::int32_t RoutingMark = 0;
  constant::DNSPrefer Prefer = constant::DNSPrefer::DualStack;
};

/// "host:port" of a server; an IPv6 literal goes in square brackets.
std::string JoinServerAddr(const std::string& server, std::uint16_t port);

/// The adapter contract of this package: the shared one plus UDP resolution.
/// Adapters are held shared; the packet connections they hand out keep them
/// alive through `weak_from_this`.
class ProxyAdapter : public constant::ProxyAdapter, public std::enable_shared_from_this<ProxyAdapter> {
 public:
  /// The dialer options of the adapter's common settings.
  virtual component::dialer::Options DialOptions() const = 0;
  /// Makes sure the destination IP of `metadata` is set.
  virtual Task<Result<void>> ResolveUDP(const context::Context& ctx, constant::Metadata& metadata) = 0;
};

/// A connection that can keep a reference alive for as long as it exists
/// (the `AddRef` operation of handed-out connections).
class RefAdder {
 public:
  virtual ~RefAdder() = default;
  virtual void AddRef(std::shared_ptr<const void> ref) = 0;
};

/// The common state of every adapter and the default of every operation.
class Base : public ProxyAdapter {
 public:
  explicit Base(BaseOption opt);

  std::string Name() const override { return name_; }
  /// A time-ordered UUID, fixed at the first call.
  std::string Id() const;
  constant::AdapterType Type() const override { return tp_; }
  std::string Addr() const override { return addr_; }
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::InvalidNet; }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  constant::ProxyInfo GetProxyInfo() const override;
  /// {"id":…,"type":…}.
  Result<nlohmann::json> MarshalJSON() const override;
  Task<Result<void>> ResolveUDP(const context::Context& ctx, constant::Metadata& metadata) override;
  /// Interface, routing mark, stack preference, TFO, MPTCP, each when set.
  component::dialer::Options DialOptions() const override;
  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                        const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                               const constant::Metadata& m) override;
  Task<Result<common::net::ConnPtr>> StreamConnContext(const context::Context& ctx, common::net::ConnPtr stream,
                                                       const constant::Metadata& m) override;
  Result<void> Close() override { return {}; }

  constant::DNSPrefer Prefer() const { return prefer_; }

 protected:
  std::string name_;
  std::string addr_;
  std::string iface_;
  constant::AdapterType tp_;
  bool udp_;
  bool xudp_;
  bool tfo_;
  bool mptcp_;
  std::int32_t rmark_;
  constant::DNSPrefer prefer_;

 private:
  mutable std::once_flag id_once_;
  mutable std::string id_;
};

}  // namespace zentra::adapter::outbound
