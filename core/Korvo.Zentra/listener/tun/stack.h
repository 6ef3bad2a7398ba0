#pragma once
// The network stack over the TUN device. One form, the "system" stack, serves
// every stack name: TCP is terminated by the kernel's own TCP behind a NAT the
// stack keeps (a client's SYN A:s -> D:d is rewritten to N:n -> A:P, where P
// is a listener of the stack on the device's address and N the next address
// of the device's prefix, routed back into the device; the replies are
// rewritten back). UDP flows and ICMP echoes are handled from the packets;
// fragments are reassembled first.
//
// The stack lives on one I/O context: the first device queue's reads and
// writes, the reassembly and the echo tasks run there. A further queue of
// the device is read on a context of its own, which rewrites TCP and queues
// UDP itself and hands everything else to the stack's context. Accepted TCP
// connections spread over the I/O pool; the NAT table they and the readers
// share has a lock. Each UDP flow is read by its handler on the context of
// the device queue it came in on, and the tunnel runs its session on
// another, so that reading the device and sending the flow's datagrams on
// run side by side; the readers hand a flow what they read of it in one go,
// the session writes the replies from its own context, and the flow table
// has a lock.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/coro/asio.h"
#include "common/net/contract/conn.h"
#include "component/dialer/dialer.h"
#include "listener/bridge/bridge.h"
#include "listener/tun/device.h"

namespace zentra::listener::tun {

/// What the stack hands its streams, flows and echoes to.
class StackHandler {
 public:
  virtual ~StackHandler() = default;
  /// One TCP connection; `m` holds the client and the destination it asked for.
  virtual Task<Result<void>> NewConnection(common::net::ConnPtr conn, bridge::InboundContext m) = 0;
  /// One UDP flow (client and destination pair) until its first read error.
  virtual Task<Result<void>> NewPacketConnection(common::net::PacketConnPtr conn, bridge::InboundContext m) = 0;
  /// Asked before an echo of `network` ("icmp") is forwarded: none means the
  /// stack answers it itself; otherwise the control for the forwarding socket.
  virtual Task<Result<std::optional<component::dialer::Control>>> PrepareConnection(std::string network,
                                                                                   common::netip::Addr src,
                                                                                   common::netip::Addr dst) = 0;
  /// Whether the handler answers DNS to `dst` itself: such datagrams keep a
  /// flow per destination even under endpoint-independent NAT.
  virtual bool ShouldHijackDns(const common::netip::AddrPort& dst) const {
    (void)dst;
    return false;
  }
};

struct StackOptions {
  asio::io_context* Context = nullptr;  ///< where the stack lives; the pool's next when null
  Device* Dev = nullptr;
  /// The device's interface name (in descriptor mode the one read from the
  /// descriptor): the echo forwarding sockets are kept off it.
  std::string InterfaceName;
  std::vector<Prefix> Inet4Address, Inet6Address;
  /// TCP connections to these addresses reach the client's own address (on
  /// the port asked for) instead of the engine.
  std::vector<Addr> LoopbackAddress;
  std::chrono::seconds UDPTimeout{300};
  std::shared_ptr<StackHandler> Handler;
  /// UDP: one flow per client address and port whatever the destinations,
  /// replies from any address (else one flow per client and destination,
  /// replies always from that destination).
  bool EndpointIndependentNat = false;
  /// Bounds of the TCP NAT and the UDP flow table.
  std::size_t MaxTCPEntries = 32768;
  std::size_t MaxUDPFlows = 4096;
  /// How long an answered echo forward waits for the reply.
  std::chrono::milliseconds EchoTimeout{5000};
};

/// What the stack counted (for tests and the benchmark).
struct StackCounters {
  std::size_t dropped = 0;    ///< packets dropped as malformed
  std::size_t reassembled = 0;        ///< datagrams made whole from fragments
  std::size_t fragment_bytes = 0;     ///< bytes of fragments waiting for the rest
  std::size_t fragments_refused = 0;  ///< fragments dropped (overlap, bounds, lengths)
  std::size_t tcp_entries = 0;
  std::size_t udp_flows = 0;
};

class Stack {
 public:
  virtual ~Stack() = default;
  /// Opens the NAT listeners and starts reading the device.
  virtual Result<void> Start() = 0;
  /// Stops reading, closes listeners and flows; a second call does nothing.
  virtual Result<void> Close() = 0;
  virtual StackCounters Counters() const = 0;
  /// Feeds one packet as if read from the device (on the stack's context).
  virtual void Inject(std::span<std::byte> packet) = 0;
  virtual asio::io_context& Context() = 0;
};
using StackPtr = std::shared_ptr<Stack>;

/// "unknown stack" for a name outside "gvisor", "system", "mixed".
inline const Error ErrUnknownStack{"unknown stack"};

/// The stack of `name` (lower-case kind text).
Result<StackPtr> NewStack(std::string_view name, StackOptions o);

/// The NAT address of a device prefix: the address after the device's own.
common::netip::Addr NatAddress(const Prefix& p);

}  // namespace zentra::listener::tun
