#pragma once
// Contracts of the outbound side: the connections adapters return (with the
// chain of adapters that served them), the dialer adapters dial through, the
// adapter itself, the proxy (an adapter with health state and URL tests),
// groups, and the records that travel with them.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/buf/conn.h"
#include "common/net/contract/conn.h"
#include "common/net/packet/packet.h"
#include "common/utils/ranges.h"
#include "context/context.h"

namespace zentra::constant {

// Defined with the connection record and the enumerations.
struct Metadata;
enum class AdapterType : std::int64_t;
enum class NetWork : std::int64_t;

using net_addr = common::net::Addr;
using zentra::Task;
/// Accepted HTTP status codes of a URL test; empty accepts any.
using ExpectedStatus = common::utils::IntRanges<std::uint16_t>;

class ProxyAdapter;
class Proxy;
using ProxyPtr = std::shared_ptr<Proxy>;

/// The path a connection took: the adapter that made it first, then every
/// group or wrapper that handed it on; the last entry is the outermost group.
class Chain : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  /// "" when empty, the name for one entry, else "last[first]".
  std::string String() const;
};

/// One URL-test result; a failed test has delay 0.
struct DelayHistory {
  std::chrono::system_clock::time_point time;
  std::uint16_t delay = 0;
  friend bool operator==(const DelayHistory&, const DelayHistory&) = default;
};
void to_json(nlohmann::json& j, const DelayHistory& h);
void from_json(const nlohmann::json& j, DelayHistory& h);

/// The health of a proxy for one test URL.
struct ProxyState {
  bool alive = false;
  std::vector<DelayHistory> history;  ///< oldest first
  friend bool operator==(const ProxyState&, const ProxyState&) = default;
};
void to_json(nlohmann::json& j, const ProxyState& s);
void from_json(const nlohmann::json& j, ProxyState& s);

/// The last usable delay of a URL state: its last delay when it is alive and
/// that delay is non-zero, else `kNoDelay`. `state` may be null (never tested).
inline constexpr std::uint16_t kNoDelay = 65535;
std::uint16_t LastDelay(const ProxyState* state);

/// The dialling settings of an adapter as reported to other parts.
struct ProxyInfo {
  bool xudp = false;
  bool tfo = false;
  bool mptcp = false;
  bool smux = false;
  std::string interface_name;
  std::int32_t routing_mark = 0;
  std::string dialer_proxy;
};

/// Chain bookkeeping shared by both connection kinds.
class Connection {
 public:
  virtual ~Connection() = default;
  /// Appends the adapter's name to the chain.
  virtual void AppendToChains(const ProxyAdapter& adapter) = 0;
  virtual Chain Chains() const = 0;
  /// The host (without port) that the outbound connection actually reached.
  virtual std::string RemoteDestination() const = 0;
};

/// A stream connection made by an adapter. `ReadBuffer` and `WriteBuffer`
/// move pooled buffers so that wrappers avoid copies.
class Conn : public common::buf::ExtendedConn, public Connection {};
using ConnPtr = std::unique_ptr<Conn>;

/// A packet connection made by an adapter, with the zero-copy read. The
/// packet connection is a virtual base, so that one object can also be
/// another kind of packet connection (the buffer packet connections of the
/// network layer).
class PacketConn : public virtual common::net::packet::EnhancePacketConn, public Connection {
 public:
  /// By default its own `ReadFrom` into a pooled block; wrappers over a
  /// zero-copy connection forward to it.
  Task<common::net::packet::WaitRead> WaitReadFrom() override {
    return common::net::packet::WaitReadWithReadFrom(*this);
  }
  /// Makes sure the destination address of `metadata` is set before sending;
  /// fails with "can't resolve ip: %w".
  virtual Task<Result<void>> ResolveUDP(const context::Context& ctx, Metadata& metadata) = 0;
};
using PacketConnPtr = std::unique_ptr<PacketConn>;

/// What an adapter dials through, so that one proxy can be carried over another.
class Dialer {
 public:
  virtual ~Dialer() = default;
  /// A stream to `address` (host:port) over `network` ("tcp", "tcp4", "tcp6").
  virtual Task<Result<common::net::ConnPtr>> DialContext(const context::Context& ctx, std::string network,
                                                         std::string address) = 0;
  /// A packet socket bound to `address` (may be empty) meant for `remote`.
  virtual Task<Result<common::net::PacketConnPtr>> ListenPacket(const context::Context& ctx, std::string network,
                                                                std::string address, net_addr remote) = 0;
};

/// One outbound protocol instance. An operation an adapter lacks fails with
/// "no support".
class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;
  /// The server address as host:port.
  virtual std::string Addr() const = 0;
  /// Releases connection pools and multiplexed sessions.
  virtual Result<void> Close() = 0;
  /// A stream to the destination of `metadata` through this adapter.
  virtual Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const Metadata& metadata) = 0;
  /// As `DialContext`, dialling the server through `dialer`.
  virtual Task<Result<ConnPtr>> DialContextWithDialer(const context::Context& ctx, Dialer& dialer,
                                                      const Metadata& metadata) = 0;
  /// True for adapters that reach the destination at the IP layer themselves.
  virtual bool IsL3Protocol(const Metadata& metadata) const = 0;
  /// A UDP relay for `metadata`.
  virtual Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context& ctx, const Metadata& metadata) = 0;
  virtual Task<Result<PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx, Dialer& dialer,
                                                             const Metadata& metadata) = 0;
  /// The JSON description; at least "type" and "id".
  virtual Result<nlohmann::json> MarshalJSON() const = 0;
  virtual std::string Name() const = 0;
  virtual ProxyInfo GetProxyInfo() const = 0;
  /// Runs this adapter's handshake over an open stream (chaining adapters).
  virtual Task<Result<common::net::ConnPtr>> StreamConnContext(const context::Context& ctx,
                                                               common::net::ConnPtr stream,
                                                               const Metadata& metadata) = 0;
  virtual bool SupportUDP() const = 0;
  virtual bool SupportUOT() const = 0;
  /// tcp (streams only), all (both) or the invalid value 255 (neither).
  virtual NetWork SupportWithDialer() const = 0;
  virtual AdapterType Type() const = 0;
  /// For a group, the member that would serve `metadata` (`touch` marks its
  /// providers in use); for a plain adapter, null.
  virtual ProxyPtr Unwrap(const Metadata& metadata, bool touch) = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

/// An adapter with health state, as the tunnel, groups and the control API
/// see it. Adapter operations forward to the wrapped adapter.
class Proxy : public ProxyAdapter {
 public:
  virtual ProxyAdapter& Adapter() = 0;
  /// The alive state for `url`, or the general one when it was never tested.
  virtual bool AliveForTestUrl(std::string_view url) const = 0;
  /// A copy of the general history, oldest first.
  virtual std::vector<DelayHistory> GetDelayHistory() const = 0;
  /// One state per URL the proxy was tested against.
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  /// The last usable delay for `url`, `kNoDelay` when there is none.
  virtual std::uint16_t LastDelayForTestUrl(std::string_view url) const = 0;
  /// Measures a request to `url` through this proxy and records the result; a
  /// status outside `expected` (empty: any) is recorded as a failure only.
  virtual Task<Result<std::uint16_t>> URLTest(const context::Context& ctx, std::string url,
                                              ExpectedStatus expected) = 0;
};

/// What proxy groups offer beyond `ProxyAdapter`.
class Group {
 public:
  virtual ~Group() = default;
  /// Marks the group in use (lazy tests start).
  virtual void Touch() = 0;
  /// Tests every member: member name to delay.
  virtual Task<Result<std::map<std::string, std::uint16_t>>> URLTest(const context::Context& ctx, std::string url,
                                                                     ExpectedStatus expected) = 0;
};

/// Sends a reply datagram back to the client of a UDP session, as coming from
/// `from`. `data` and `from` must stay valid until the call completes.
class WriteBack {
 public:
  virtual ~WriteBack() = default;
  virtual Task<Result<std::size_t>> WriteBackTo(std::span<const std::byte> data, const net_addr& from) = 0;
};
using WriteBackPtr = std::shared_ptr<WriteBack>;

/// A `WriteBack` that forwards to the latest one given, so that a session that
/// moves to a new client socket answers the right one.
class WriteBackProxy : public WriteBack {
 public:
  virtual void UpdateWriteBack(WriteBackPtr wb) = 0;
};
using WriteBackProxyPtr = std::shared_ptr<WriteBackProxy>;

}  // namespace zentra::constant
