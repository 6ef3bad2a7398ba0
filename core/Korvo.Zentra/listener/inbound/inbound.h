#pragma once
// What every classic inbound shares: the records it hands the tunnel
// (`Metadata` built from a SOCKS target or an HTTP host, with the listener's
// additions), the LAN gate and the skip-auth test, the process-wide listen
// settings, and the sockets the listeners open with them.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/coro/asio.h"
#include "common/errors/error.h"
#include "common/net/contract/conn.h"
#include "common/net/socket/udp_conn.h"
#include "common/netip/addr.h"
#include "constant/metadata.h"

namespace zentra::listener::inbound {

namespace net = common::net;
namespace netip = common::netip;
using constant::Metadata;
using constant::MetadataPtr;

/// Changes a new record after it is built; later additions win.
using Addition = std::function<void(Metadata&)>;
using Additions = std::vector<Addition>;
/// A listener's additions as its connection handlers share them: handing
/// them on copies no functions. Null stands for none.
using AdditionsPtr = std::shared_ptr<const Additions>;
/// The additions `p` points at; none when it is null.
const Additions& AdditionsOf(const AdditionsPtr& p);

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string name);
Addition WithSpecialProxy(std::string name);
Addition WithSrcAddr(net::Addr addr);
Addition WithInAddr(net::Addr addr);
Addition WithDstAddr(net::Addr addr);
/// Does nothing: a slot the HTTP inbound overwrites per request.
Addition Placeholder();

/// Destination fields from a SOCKS address (trailing dots of a name removed).
void ParseSocksAddr(std::span<const std::uint8_t> target, Metadata& m);
/// Destination fields from an HTTP host field ("host[:port]", 80 by default).
void ParseHTTPAddr(std::string_view host_field, Metadata& m);

/// A stream with a SOCKS-form destination: source and inbound address from
/// `conn`.
MetadataPtr NewSocket(std::span<const std::uint8_t> target, const net::Conn& conn, constant::Type type,
                      const Additions& additions);
/// A stream the HTTP inbound opens for a forwarded request or upgrade.
MetadataPtr NewHTTP(std::span<const std::uint8_t> target, const net::Conn& source, const Additions& additions);
/// A CONNECT request to `host_field`.
MetadataPtr NewHTTPS(std::string_view host_field, const net::Conn& conn, const Additions& additions);
/// One datagram from `from`, received at `in` when known.
MetadataPtr NewPacket(std::span<const std::uint8_t> target, const net::Addr& from, const std::optional<net::Addr>& in,
                      constant::Type type, const Additions& additions);

using PrefixList = std::vector<netip::Prefix>;
void SetSkipAuthPrefixes(PrefixList p);
void SetAllowedIPs(PrefixList p);
void SetDisAllowedIPs(PrefixList p);
/// The lists in force.
PrefixList SkipAuthPrefixes();
PrefixList AllowedIPs();
PrefixList DisAllowedIPs();
/// True when the peer is admitted: inside the allowed list and outside the
/// disallowed one. An unreadable address is refused.
bool IsRemoteAddrAllowed(const net::Addr& addr);
/// True when the peer lies in the skip-auth list.
bool SkipAuthRemoteAddr(const net::Addr& addr);
/// What `IsRemoteAddrAllowed` and `SkipAuthRemoteAddr` answer, with the
/// address read once: an accept asks both.
struct PeerVerdict {
  bool allowed = false;
  bool skip_auth = false;
};
PeerVerdict JudgePeer(const net::Addr& addr);

void SetTfo(bool on);
bool Tfo();
void SetMPTCP(bool on);
/// The platform default (off here) until `SetMPTCP` is first called.
bool MPTCP();
/// Keep-alive of accepted connections: off when disabled, else probes after
/// `idle` every `interval`.
void SetKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval, bool disabled);

/// "localhost" becomes the loopback literal; any other host must be empty or
/// an IP literal ("invalid network address: %s").
Result<std::string> PreResolve(std::string_view network, std::string_view address);

/// The context of the listening sockets (the engine I/O pool's home context).
/// Accepted connections are spread over the whole pool.
asio::io_context& IoContext();

/// A listening TCP socket opened with the shared settings. Closing may happen
/// from any thread.
class TcpListener {
 public:
  ~TcpListener();
  /// The next connection, on the listener's own context.
  Task<Result<net::ConnPtr>> Accept();
  /// The next connection, with its socket on `ex`.
  Task<Result<net::ConnPtr>> AcceptOn(asio::any_io_executor ex);
  /// The executor a connection from `peer` is to live on.
  using PickContext = std::function<asio::any_io_executor(const asio::ip::address& peer)>;
  /// The next connection from `a` (this listener's socket or a sibling), with
  /// its socket on the executor `pick` gives for its peer.
  Task<Result<net::ConnPtr>> AcceptFrom(asio::ip::tcp::acceptor& a, const PickContext& pick);
  net::Addr Addr() const { return addr_; }
  /// The bound address as "host:port".
  std::string Address() const { return addr_.String(); }
  void Close();
  bool Closed() const { return closed_.load(); }

 private:
  friend Result<std::shared_ptr<TcpListener>> ListenContext(std::string_view, std::string_view, bool);
  friend Result<std::shared_ptr<TcpListener>> ListenPlain(std::string_view, const std::function<Result<void>(int)>&);
  friend void StartAcceptLoop(std::shared_ptr<TcpListener>, std::function<Task<void>(net::ConnPtr)>);
  friend void StartAcceptLoopByClient(std::shared_ptr<TcpListener>, std::function<Task<void>(net::ConnPtr)>);
  explicit TcpListener(asio::ip::tcp::acceptor a) : acceptor_(std::move(a)) {}
  asio::ip::tcp::acceptor acceptor_;
  /// With `ListenContext`'s `per_context`: the listening sockets of the
  /// other I/O contexts, each on its own context. Each loop closes its own;
  /// `Close` shuts them (and `acceptor_`) down under `siblings_mu_` to end
  /// those loops.
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> siblings_;
  std::mutex siblings_mu_;
  net::Addr addr_;
  std::atomic<bool> closed_{false};
  bool wildcard_ = false;  ///< listens on every address
};
using TcpListenerPtr = std::shared_ptr<TcpListener>;

/// A listening TCP socket with the shared settings. With `per_context`
/// every context of the I/O pool gets a listening socket of its own on the
/// same address (SO_REUSEPORT; the kernel spreads new connections over
/// them), and `StartAcceptLoop` serves each connection on the context that
/// accepted it: a new connection wakes one thread and is not handed on. The
/// address is first bound once without SO_REUSEPORT, so that a port held by
/// any other socket is refused as before.
Result<TcpListenerPtr> ListenContext(std::string_view network, std::string_view address, bool per_context = false);
/// A plain listening TCP socket on `address` as it stands: no "localhost"
/// rewrite, no fast open, multipath or keep-alive. `prepare` (when given)
/// sets options on the descriptor before it binds; its error is returned.
Result<TcpListenerPtr> ListenPlain(std::string_view address, const std::function<Result<void>(int fd)>& prepare = {});
/// The engine's keep-alive settings on an accepted connection's descriptor.
void ApplyKeepAlive(int fd);
/// A datagram socket on `address` (after `PreResolve`), on `on` (Home when
/// not given).
Result<std::unique_ptr<net::socket::UdpConn>> ListenPacketContext(std::string_view network, std::string_view address,
                                                                  asio::io_context* on = nullptr);
/// A datagram socket on `address` as it stands (an IP literal host).
Result<std::unique_ptr<net::socket::UdpConn>> ListenPacketPlain(std::string_view address,
                                                                asio::io_context* on = nullptr);

/// The wait after an accept that failed (out of descriptors, say): 10 ms at
/// first, doubling up to 1 s.
std::chrono::milliseconds AcceptBackoff(std::chrono::milliseconds previous);

/// Runs the accept loop of `l` on its context, each accepted connection in its
/// own task on the next context of the I/O pool (or, for a listener with a
/// socket per context, one loop per context serving what it accepts). Errors while open are
/// retried after a pause growing from 10 ms up to 1 s. Ends once `l` is closed.
void StartAcceptLoop(TcpListenerPtr l, std::function<Task<void>(net::ConnPtr)> handle);
/// As `StartAcceptLoop`, but the connections of one client address are served
/// on one context: a client's first gets the next context in turn and later
/// ones follow it (while the client keeps its place in a table of 256 recent
/// clients). A proxy server's client sends its streams' bursts together: one
/// thread kept busy by all of them costs less than several threads each
/// woken for every burst.
void StartAcceptLoopByClient(TcpListenerPtr l, std::function<Task<void>(net::ConnPtr)> handle);

}  // namespace zentra::listener::inbound
