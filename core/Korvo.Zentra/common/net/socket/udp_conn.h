#pragma once
// Asio UDP sockets as engine packet connections, and connected ones as stream
// connections, with deadlines by timers.

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <boost/asio/ip/udp.hpp>

#include "common/coro/asio.h"
#include "common/net/contract/batch.h"
#include "common/net/contract/conn.h"
#include "common/net/socket/socket_conn.h"

namespace zentra::common::net::socket {

class UdpConn final : public PacketConn, public BatchWriter {
 public:
  explicit UdpConn(asio::ip::udp::socket s);
  ~UdpConn() override;

  /// A socket bound to `at` (an IP literal host; port 0 picks one).
  static Result<std::unique_ptr<UdpConn>> Listen(const asio::any_io_executor& ex, const Addr& at);

  Task<Result<Received>> ReadFrom(std::span<std::byte> into) override;
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const Addr& to) override;
  /// `ReadFrom` with the sender as a binary endpoint, for callers that need
  /// no text form of it.
  Task<Result<std::size_t>> ReadFromEndpoint(std::span<std::byte> into, asio::ip::udp::endpoint& from);
  /// `WriteTo` a binary endpoint: nothing to parse per datagram.
  Task<Result<std::size_t>> WriteToEndpoint(std::span<const std::byte> from, asio::ip::udp::endpoint to);
  /// Sends one datagram at once from any thread, for a socket whose writes
  /// have no deadline: the count sent, the failure, or nothing when the
  /// kernel has no room now (the caller then sends on the socket's context).
  /// Safe against `Close` and `ReleaseAddress` on other threads.
  std::optional<Result<std::size_t>> SendNow(std::span<const std::byte> from, const asio::ip::udp::endpoint& to);
  /// The datagrams in as few system calls as the kernel takes: one
  /// `sendmmsg` per batch, where a run of datagrams to one destination of one
  /// size (the run's last may be shorter) goes as one segmentation-offload
  /// send that the kernel cuts back into those datagrams. Where the kernel
  /// refuses offload for a run, the run goes datagram by datagram, and the
  /// socket offloads no more runs of that size or larger (of any size, when
  /// the refusal was not about the size).
  Task<Result<BatchSent>> WriteBatch(std::span<const OutDatagram> batch) override;
  Result<void> Close() override;
  Addr LocalAddr() const override { return local_; }
  asio::any_io_executor Executor() { return socket_.get_executor(); }
  /// Keeps `token` until the socket is closed or gives up its address.
  void Hold(std::shared_ptr<void> token) { held_ = std::move(token); }
  Result<void> SetDeadline(Deadline at) override { return (read_.Set(at), write_.Set(at), Result<void>{}); }
  Result<void> SetReadDeadline(Deadline at) override { return (read_.Set(at), Result<void>{}); }
  Result<void> SetWriteDeadline(Deadline at) override { return (write_.Set(at), Result<void>{}); }

  /// One datagram of a batched read: the caller's buffer, and what came. A
  /// datagram longer than `into` goes on into `spill` when one is given (`n`
  /// then counts both); without one the kernel drops the rest.
  struct Slot {
    std::span<std::byte> into;
    asio::ip::udp::endpoint from;
    std::size_t n = 0;
    std::span<std::byte> spill = {};
  };
  /// Reads as many datagrams as are queued, up to one per slot, in one
  /// system call; waits (honouring the read deadline and closing) only when
  /// none is. The count of slots filled.
  Task<Result<std::size_t>> ReadBatch(std::span<Slot> slots);
  /// Raises the receive buffer to the largest the kernel allows an
  /// unprivileged socket (past that, to at least 4 MiB, where the engine has
  /// the right), so that a burst waits in the kernel rather than being
  /// dropped there while the reader is busy.
  void GrowReceiveBuffer();

  /// Waits until a datagram can be read, honouring the read deadline and
  /// closing. The socket is non-blocking, so the caller then reads it itself.
  Task<Result<void>> WaitReadable();
  /// Whether a read may start now: fails when closed or past the read deadline.
  Result<void> CheckRead() const;
  /// The descriptor, or -1 once closed.
  int NativeHandle();
  /// Frees the bound address at once, from any thread, while the socket
  /// itself is closed later on its own context (`Close` there): the
  /// descriptor is pointed at a fresh unbound socket that can neither send
  /// nor receive, so the port can be bound again as soon as this returns and
  /// nobody waits for the owner. Pending reads end with that `Close`.
  void ReleaseAddress();

 private:
  asio::ip::udp::socket socket_;
  // Orders closing against `ReleaseAddress` and `SendNow` on other threads,
  // so that they never touch a descriptor number already given back.
  std::shared_mutex close_mu_;
  IoSide read_;
  IoSide write_;
  Addr local_;
  bool closed_ = false;
  std::shared_ptr<void> held_;  // see `Hold`; under `close_mu_` once shared
  // The last destination and source in both forms: a socket mostly talks to
  // one peer, so their texts are parsed and made once rather than per
  // datagram.
  std::string last_to_host_;
  asio::ip::address last_to_ip_;
  asio::ip::udp::endpoint last_from_;
  Addr last_from_addr_;
  // Datagrams at least this long go without segmentation offload (0: none
  // does), learnt from the kernel's refusals.
  std::size_t offload_below_ = SIZE_MAX;
};

/// A connected UDP socket as a stream connection: one datagram per call.
class ConnectedUdpConn final : public SocketConn<asio::ip::udp::socket> {
 public:
  explicit ConnectedUdpConn(asio::ip::udp::socket s) : SocketConn(std::move(s), "udp") {}

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override;
  Result<void> Close() override;
  /// The descriptor, or -1 once closed (for callers that batch their sends).
  int NativeHandle() { return closed_ ? -1 : socket_.native_handle(); }
  /// Completes when a send would not block, honouring the write deadline
  /// and closing.
  Task<Result<void>> WaitWritable();
};

}  // namespace zentra::common::net::socket
