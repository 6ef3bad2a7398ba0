#pragma once
// The tunnel's IP side: TCP streams on our own client-side TCP (tcp.h) or,
// as the fallback, on one lwIP interface per tunnel, and UDP sockets of our
// own (an IP and UDP header over the device, without lwIP). lwIP is one
// instance per process, so every tunnel's stack lives on one thread of its
// own (`StackThread`), the only thread besides the engine's pools; tasks
// elsewhere reach it through `Owned<T>` and owned connections. Each stack
// keeps its own connections (our TCP's table, or lwIP sockets bound to the
// tunnel's interface), so that tunnels with the same local address never see
// each other's packets.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "common/coro/asio.h"
#include "common/errors/error.h"
#include "common/net/contract/conn.h"
#include "common/netip/addr.h"
#include "transport/wireguard/crypto.h"

namespace zentra::transport::wireguard {

/// The thread of lwIP and the WireGuard devices, started on first use.
class StackThread {
 public:
  static StackThread& Get();
  asio::any_io_executor Executor();
  /// Whether the caller runs on it.
  bool Here() const;

 private:
  StackThread();
  struct Impl;
  Impl* impl_;
};

/// Which TCP a new stack carries its streams on: our own (the default) or
/// lwIP's. The environment variable ZENTRA_WIREGUARD_TCP=lwip picks lwIP at
/// start; tests and benchmarks may set it here.
enum class TcpStack { kOwn, kLwip };
void SetTcpStack(TcpStack s);
TcpStack CurrentTcpStack();

/// Set (from any thread) to give up a dial that is still connecting.
using DialCancel = std::shared_ptr<const std::atomic<bool>>;

class Netstack {
 public:
  /// A stack over `local` (IPv4 and IPv6 addresses; prefix lengths are
  /// ignored) whose packets leave through `output`. Made on the stack thread.
  Netstack(std::vector<common::netip::Prefix> local, int mtu, std::function<void(Bytes packet)> output);
  ~Netstack();
  Netstack(const Netstack&) = delete;
  Netstack& operator=(const Netstack&) = delete;

  /// Brings the interface up.
  Result<void> Start();
  /// One IP packet from the tunnel. Packets not addressed to us are dropped.
  void Input(MutBytes packet);
  /// A TCP stream to `to` from our address of its family, living on the stack
  /// thread; fails at `deadline` when not connected by then, or soon after
  /// `cancel` (when given) turns true.
  Task<Result<common::net::ConnPtr>> DialTcp(const common::netip::AddrPort& to, common::net::Deadline deadline,
                                             DialCancel cancel = nullptr);
  /// A UDP socket on a port of our address of `to`'s family.
  Result<common::net::PacketConnPtr> ListenUdp(const common::netip::AddrPort& to);
  /// Closes every socket and takes the interface down.
  void Close();

  struct Impl;

 private:
  /// A fragment of a UDP datagram, held until the datagram is whole, which
  /// then goes in as one packet; false when `packet` is no such fragment.
  bool InputUdpFragment(MutBytes packet);

  std::shared_ptr<Impl> impl_;
};

}  // namespace zentra::transport::wireguard
