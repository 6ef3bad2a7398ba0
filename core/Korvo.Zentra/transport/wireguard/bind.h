#pragma once
// The device's UDP side (the bind). In connect mode it talks to one endpoint
// over a connected UDP stream; otherwise it sends each datagram to its
// peer's endpoint over one unconnected socket. With reserved handling on it
// writes three reserved bytes into bytes 1 to 3 of every message longer than
// 3 bytes it sends (those registered for the destination, else the default)
// and zeroes them in every such message it receives. A socket that fails is
// closed and made again on the next use. Runs on the stack thread; the
// settings may be changed from any thread.

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/coro/asio.h"
#include "common/errors/error.h"
#include "common/net/contract/conn.h"
#include "common/netip/addr.h"
#include "transport/wireguard/crypto.h"

namespace zentra::transport::wireguard {

using Reserved = std::array<std::uint8_t, 3>;

struct BindOptions {
  /// Where the bind's tasks run (the stack thread).
  asio::any_io_executor executor;
  /// Connect mode: a connected UDP stream to the target.
  std::function<Task<Result<common::net::ConnPtr>>(common::netip::AddrPort target)> dial;
  /// Otherwise: an unconnected UDP socket.
  std::function<Task<Result<common::net::PacketConnPtr>>()> listen;
  bool connect_mode = false;
  std::optional<common::netip::AddrPort> connect_target;
  Reserved default_reserved{};
  bool handle_reserved = true;
  /// Socket failures ("connect to server: …", "read packet: …").
  std::function<void(const Error&)> on_error;
};

class Bind : public std::enable_shared_from_this<Bind> {
 public:
  using Receiver = std::function<void(MutBytes datagram, const common::netip::AddrPort& from)>;
  explicit Bind(BindOptions o);
  ~Bind();

  /// Where received datagrams go (on the stack thread).
  void SetReceiver(Receiver r);
  /// Queues one datagram; dropped when the queue is full. Stack thread only.
  void Send(const common::netip::AddrPort& to, Bytes datagram);
  void Close();

  void SetConnectTarget(const common::netip::AddrPort& to);
  void SetReserved(const common::netip::AddrPort& to, const Reserved& r);
  void ResetReserved();
  void SetHandleReserved(bool on);
  bool ConnectMode() const { return opt_.connect_mode; }

 private:
  Task<void> Writer();
  /// Sends from the head of the queue without blocking: the count sent, 0
  /// when the socket is full, -1 on any other failure.
  int SendBatch(int fd);
  void Deliver(std::vector<std::uint8_t>& buf, std::size_t n, const common::netip::AddrPort& from);
  Task<void> Reader(std::uint64_t gen);
  Task<bool> EnsureSocket();
  void Fail(std::uint64_t gen, const Error& e, const char* what);
  Reserved ReservedFor(const common::netip::AddrPort& to);

  BindOptions opt_;
  Receiver recv_;
  std::mutex mu_;  // guards the settings below
  std::map<common::netip::AddrPort, Reserved> reserved_;
  bool handle_reserved_;
  std::optional<common::netip::AddrPort> target_;

  struct Out {
    common::netip::AddrPort to;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<Out> queue_;
  bool writing_ = false;
  bool batch_ = true;  // batched sends on system sockets
  bool gso_ = true;    // runs of equal datagrams as one segmented send
  bool closed_ = false;
  std::uint64_t gen_ = 0;
  // Shared with the tasks that use them, so a replaced socket outlives its
  // pending read.
  std::shared_ptr<common::net::Conn> conn_;
  std::shared_ptr<common::net::PacketConn> pc_;
  std::optional<common::netip::AddrPort> conn_target_;
};

}  // namespace zentra::transport::wireguard
