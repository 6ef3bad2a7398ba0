#pragma once
// The UDP road's moving parts, visible for tests: the worker count, one worker
// queue, the session sender and the session timeout.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/experimental/channel.hpp>

#include "common/coro/asio.h"
#include "constant/tunnel.h"

namespace zentra::tunnel {

/// max(cpus, 4).
std::size_t UDPWorkerCount(unsigned cpus);

/// Datagrams wait here for their worker; a full queue drops. The queue
/// belongs to the context of its executor: other contexts reach it through
/// the bridge (see `HandleUDP`).
class UDPQueue {
 public:
  static constexpr std::size_t kCapacity = 64;
  explicit UDPQueue(const asio::any_io_executor& ex, std::size_t capacity = kCapacity) : ch_(ex, capacity) {}
  /// Queues without waiting; a full queue drops the datagram (false). A new
  /// session for it runs on `session`, or on the worker's context when null.
  bool Offer(constant::PacketAdapterPtr packet, asio::io_context* session = nullptr);
  /// The worker loop: one session step per datagram, for ever.
  Task<void> Run();

  /// Told what the queue's worker does, on the worker's context.
  class Observer {
   public:
    virtual ~Observer() = default;
    /// `n` datagrams left the queue: taken by the worker (told a few at a
    /// time, and before it waits), or dropped by `Offer` for want of room.
    virtual void Left(std::size_t n) = 0;
    /// The worker waits for room in a full session queue (true), or goes on
    /// after such a wait (false).
    virtual void Stalled(bool stalled) = 0;
  };
  /// Set before `Run` starts.
  void Watch(Observer* o) { observer_ = o; }
  /// Called by a session's `Send` on the worker's context just before it
  /// waits for room: the worker is held up until the session takes more.
  static void StallingHere();

 private:
  void Report();

  asio::experimental::channel<void(boost::system::error_code, constant::PacketAdapterPtr, asio::io_context*)> ch_;
  Observer* observer_ = nullptr;
  std::size_t taken_ = 0;  // taken and not yet told
  bool stalled_ = false;
};

/// A session's sender, on the executor of the calling task.
constant::PacketSenderPtr NewPacketSender(const asio::any_io_executor& ex);

/// Sessions end after this long without traffic (60 s; tests shorten it).
void SetUDPTimeout(std::chrono::steady_clock::duration d);
std::chrono::steady_clock::duration UDPTimeout();

}  // namespace zentra::tunnel
