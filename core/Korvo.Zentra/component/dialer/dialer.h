#pragma once
// The engine's outbound sockets: resolves the host, races the address
// families (or dials addresses in turn or all at once), binds the socket to
// the outbound interface and applies the process-wide keep-alive, concurrency
// and routing settings. Adapters dial through a `Dialer` value built from
// their options.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sockopt/sockopt.h"
#include "common/atomic/atomic.h"
#include "common/coro/asio.h"
#include "common/errors/error.h"
#include "common/net/contract/conn.h"
#include "common/netip/addr.h"
#include "common/xsync/published.h"
#include "component/resolver/resolver.h"
#include "constant/adapters.h"
#include "context/context.h"

namespace zentra::component::dialer {

using common::netip::Addr;
using common::netip::AddrPort;

inline const Error ErrNoIPAddress{"no ip address"};
inline const Error ErrInvalidNetworkStack{"invalided network stack"};

/// A dialer that replaces the socket dial (a user-space tunnel, say).
class NetDialer {
 public:
  virtual ~NetDialer() = default;
  virtual Task<Result<common::net::ConnPtr>> DialContext(const context::Context& ctx, std::string network,
                                                         std::string address) = 0;
};

/// Knows which interface the system would use for a destination.
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  /// Empty when it knows none.
  virtual std::string FindInterfaceName(const Addr& destination) = 0;
};

/// Runs on a raw socket before it connects or binds, with the network name and
/// the address it is about to use.
using Control = std::function<Result<void>(const std::string& network, const AddrPort& address, int fd)>;

/// macOS' interface binding: IP_BOUND_IF at IPPROTO_IP, IPV6_BOUND_IF at
/// IPPROTO_IPV6 for the networks "tcp6", "udp6" and "ip6".
struct BoundIfOptions {
  int ip_level, ip_option, ipv6_level, ipv6_option;
};
inline constexpr BoundIfOptions kDarwinBoundIf{0, 25, 41, 125};
/// The macOS form of the bind control: sets the bound-interface option of the
/// socket's family to `index` through `set`, unless the address it is about to
/// use is not a global unicast one (the wildcard address binds). The option's
/// error comes before that of a closed descriptor. Linux binds by name with
/// SO_BINDTODEVICE instead.
Control BoundIfControl(int index, common::sockopt::SetSockOpt set = common::sockopt::SystemSetSockOpt);

/// What `ConnectWatcher::Connect` did: the errno of connect(2) (0, or
/// EINPROGRESS while the handshake goes on), what the watcher keeps for the
/// socket (released when the connection closes), and the local end it saw.
struct Connecting {
  int error = 0;
  std::shared_ptr<void> registration;
  AddrPort local;  ///< the socket's local end, when the watcher noted it
};

/// Issues connect(2) for the stream sockets of a dial itself, so that it can
/// note each socket's two ends in the same step: before the connection can
/// have reached the peer's accept (the loopback detector needs that order).
class ConnectWatcher {
 public:
  virtual ~ConnectWatcher() = default;
  /// `ctx` is the dial's own, for what it carries.
  virtual Connecting Connect(const context::Context& ctx, int fd, const AddrPort& to) = 0;
};

/// Told of every packet socket `ListenPacket` binds, so that datagrams of
/// ours that come back to one of the engine's inbounds are known by their
/// source port.
class PacketWatcher {
 public:
  virtual ~PacketWatcher() = default;
  /// `ctx` is the listen's own, for what it carries; what is returned is held
  /// until the socket is closed.
  virtual std::shared_ptr<void> Bound(const context::Context& ctx, const AddrPort& local) = 0;
};

/// Settings of one dial; every field zero or empty unless an option sets it.
struct Option {
  std::string interfaceName;  ///< empty: OutboundInterfaceName, then the finder
  bool addrReuse = false;     ///< ListenPacket only
  std::int32_t routingMark = 0;  ///< 0: OutboundRoutingMark
  int network = 0;            ///< 0 both families, 4 IPv4 only, 6 IPv6 only
  int prefer = 0;             ///< 0 none, 4 IPv4, 6 IPv6
  bool tfo = false;
  bool mpTcp = false;
  resolver::ResolverPtr resolver;  ///< none: ProxyServerResolverSlot
  std::shared_ptr<NetDialer> netDialer;
  std::shared_ptr<ConnectWatcher> connectWatcher;  ///< stream sockets only
};
using OptionFn = std::function<void(Option&)>;
using Options = std::vector<OptionFn>;

OptionFn WithInterface(std::string name);
OptionFn WithAddrReuse(bool on);
OptionFn WithRoutingMark(std::int32_t mark);
/// IPv4 only when `ipv4`, else IPv6 only.
OptionFn WithOnlySingleStack(bool ipv4);
OptionFn WithPreferIPv4();
OptionFn WithPreferIPv6();
OptionFn WithTFO(bool on);
OptionFn WithMPTCP(bool on);
OptionFn WithResolver(resolver::ResolverPtr r);
OptionFn WithNetDialer(std::shared_ptr<NetDialer> d);
OptionFn WithConnectWatcher(std::shared_ptr<ConnectWatcher> w);
OptionFn WithOption(Option o);

/// The watcher of stream dials whose options name none (the adapters' server
/// dials, say); none until the engine installs one.
extern common::xsync::Published<std::shared_ptr<ConnectWatcher>> DefaultConnectWatcher;
/// The watcher of every packet socket `ListenPacket` binds; none until the
/// engine installs one.
extern common::xsync::Published<std::shared_ptr<PacketWatcher>> DefaultPacketWatcher;

/// Process-wide dial settings, read afresh at every dial (on every I/O thread).
extern common::xsync::Published<std::string> OutboundInterfaceName;
extern common::xsync::Published<std::shared_ptr<InterfaceFinder>> OutboundInterfaceFinder;
extern std::atomic<std::int32_t> OutboundRoutingMark;
inline constexpr std::chrono::milliseconds DualStackFallbackDelay{300};

/// Switches between serial (default) and concurrent dialing of the address list.
void SetTcpConcurrent(bool on);
bool GetTcpConcurrent();

/// A stream (or, for "udp*", a connected datagram) connection to `address`
/// ("host:port") over "tcp", "tcp4", "tcp6", "udp", "udp4" or "udp6". `ctx`
/// bounds resolution and dialing.
Task<Result<common::net::ConnPtr>> DialContext(const context::Context& ctx, std::string network, std::string address,
                                               Options options);
/// `DialContext` with the options already applied.
Task<Result<common::net::ConnPtr>> DialWithOption(const context::Context& ctx, std::string network,
                                                  std::string address, Option opt);

/// An unconnected UDP socket bound to `address` ("host:port"; empty for any
/// address and port); `remote` only chooses the outbound interface and may be
/// the zero address.
Task<Result<common::net::PacketConnPtr>> ListenPacket(const context::Context& ctx, std::string network,
                                                      std::string address, AddrPort remote, Options options);

/// The socket control for an ICMP socket toward `destination`: binds it to the
/// outbound interface (resolved now).
Task<Result<Control>> ICMPControl(Addr destination);

/// The engine's dialer as a value: the options of one adapter.
class Dialer final : public constant::Dialer {
 public:
  Dialer() = default;
  explicit Dialer(Option opt) : Opt(std::move(opt)) {}
  Task<Result<common::net::ConnPtr>> DialContext(const context::Context& ctx, std::string network,
                                                 std::string address) override;
  Task<Result<common::net::PacketConnPtr>> ListenPacket(const context::Context& ctx, std::string network,
                                                        std::string address, constant::net_addr remote) override;
  Option Opt;
};

Dialer NewDialer(const Options& options);

// ---- Pieces exposed for tests of the racing logic.

/// The outcome of one racing attempt.
struct DialResult {
  Result<common::net::ConnPtr> conn = Fail(Error("no result"));
  bool isPrimary = false;
};

/// Dials one address family (or one list): the address list, the port text.
using FamilyDialFn = std::function<Task<Result<common::net::ConnPtr>>(const context::Context& ctx,
                                                                      std::string network, std::vector<Addr> ips,
                                                                      std::string port, Option opt)>;

/// The dual-stack race over `ips` with `dial` dialing each family.
Task<Result<common::net::ConnPtr>> DualStackDialContext(const context::Context& ctx, FamilyDialFn dial,
                                                        std::string network, std::vector<Addr> ips, std::string port,
                                                        Option opt);

}  // namespace zentra::component::dialer
