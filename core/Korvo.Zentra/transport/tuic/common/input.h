#pragma once
// The receiving side of one client UDP association: the commands that the
// connection's receive tasks deliver for it, waiting for the association's
// reader. Bounded: when the reader falls behind, further packets are dropped
// as a UDP socket would drop them, and no receive task ever waits on it.
// Lives on one executor (the QUIC connection's); every call is made there.

#include <deque>

#include "common/coro/asio.h"
#include "common/net/contract/conn.h"
#include "transport/tuic/common/wire.h"

namespace zentra::transport::tuic {

class PacketInput {
 public:
  explicit PacketInput(asio::any_io_executor ex, std::size_t limit = 512) : timer_(ex), limit_(limit) {}

  /// Queues one command's bytes; dropped when full or closed.
  void Push(Bytes command);
  /// The next queued command; `ErrClosed` once closed, the deadline error
  /// once the read deadline has passed.
  Task<Result<Bytes>> Pop();
  void SetReadDeadline(net::Deadline at);
  void Close();
  bool Closed() const { return closed_; }
  asio::any_io_executor Executor() { return timer_.get_executor(); }

 private:
  asio::steady_timer timer_;
  std::size_t limit_;
  std::deque<Bytes> queue_;
  net::Deadline deadline_ = net::kNoDeadline;
  bool closed_ = false;
};

/// The engine address of a TUIC address: an IP address, else the host name.
net::Addr ToNetAddr(const Address& a);
/// The TUIC address of an engine address: IP literals as IP addresses
/// (mapped IPv4 unmapped), anything else as a host name.
Address NewAddressFromAddr(const net::Addr& a);

}  // namespace zentra::transport::tuic
